// format.txt: the format the data folder is written in, and the version that
// wrote it. A program writes it only to raise it, so an older one never
// rewrites it. 1 is the format of 0.1.1, which has no such file: one drive in
// settings.txt and its copies in snapshots.txt, one ID a line.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

// 2: the drive list in drives.txt, further volumes' copies in their own lists.
inline constexpr int64_t DataFormat = 2;

struct DataFormatRecord {
  int64_t Format = 1;
  std::string WrittenBy;  // the version of the program that raised it
};

// Lenient: a missing or unreadable record is format 1.
DataFormatRecord loadDataFormat();
// Records this program's format when the folder's is lower; never lowers it.
Done raiseDataFormat();
// install's refusal of data a newer program wrote: rewriting it would drop
// what this one does not know. No error when the data is not newer.
Done refuseNewerData();

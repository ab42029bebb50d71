// What versions and restore share: one file followed across the shadow copies
// of its drive, and the words for its versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/words.h"
#include "platform/snapfiles_read.h"
#include "platform/snapfiles_write.h"
#include "retention.h"
#include "wmi.h"

namespace commands {

// One version of the file: what it was at its last write, and the copies that
// hold it, newest first.
struct FileVersion {
  Time LastWrite;
  uint64_t Size = 0;
  bool OnlineOnly = false;
  std::vector<size_t> Copies;  // indexes into FileHistory::Copies
};

struct FileHistory {
  std::string Path;     // as the user gave it
  bool Folder = false;  // a folder now, or in the snapshots when it is gone
  platform::VolumePlace Place;
  std::vector<Shadow> Copies;               // every copy of the volume, newest first
  std::vector<platform::FileFacts> InCopy;  // what each of them holds at the place
  platform::FileFacts Now;                  // the file as it is now
  std::vector<FileVersion> Versions;        // distinct by last-write time and size, newest first
};

// Follows `path` through every shadow copy of its volume. A folder that
// exists now is refused unless `folders` says it may be one. `place`, where given, is where the
// path lies, as the caller found it; else it is found from the path.
Result<FileHistory> fileHistory(const wmi& conn, const std::string& path, bool folders = false,
                                const std::optional<platform::VolumePlace>& place = std::nullopt);

// "2026-12-14 15:00" on the local clock.
std::optional<Time> parseLocalMinute(std::string_view text);
// The copy `given` names, by its ID or as the newest taken at or before a
// local "YYYY-MM-DD HH:MM"; `option` and `path` are for the message.
Result<size_t> copyNamed(const std::vector<Shadow>& copies, const std::string& given,
                         std::string_view option, const std::string& path);

// The copies that hold a folder at the path, one per line ("\n  today 1:00 PM
// {ID}"), newest first; empty when none does.
std::string foldersHeld(const FileHistory& h, Time now);

// Whether a copy's version differs from the file as it is now.
bool differsFromNow(const FileHistory& h, size_t copy);

// "YYYY-MM-DD HH.MM" of a time on the local clock, for file names.
std::string fileStamp(Time t);
// The name of the n-th try (from 1) at a restored file: "report (2026-12-14
// 15.00).docx", then "... 2.docx"; without a stamp "report.docx", then
// "report 2.docx". The stem is shortened, on a character boundary, where the
// name would pass Windows' 255 UTF-16 units.
std::string restoredName(const std::string& original, const std::string& stamp, int n);
// stem + suffix + extension within 255 UTF-16 units: the stem cut first, down
// to one character, then the extension down to its dot, then the rest of the
// stem; the suffix that tells a restored name apart always stays whole.
std::string fittedName(std::string stem, const std::string& suffix, std::string extension);

// "; made the folder D:\Recovered" when -to named folders still to be made,
// else nothing.
std::string madeText(const platform::TargetFolder& folder);
// ", with 4.0 GB left free for the drive's snapshots": what a restore onto
// the copy's own drive needs besides the data.
std::string roomForSnapshotsText();
// What a restored file lacks because its target cannot hold it, for the
// restore's line ("; its named stream Zone.Identifier was left behind: …"),
// or nothing.
std::string leftBehindText(const platform::LeftBehind& left, const std::string& folder);

}  // namespace commands

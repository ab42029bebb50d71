// What `changes` says about a comparison: the summary first, then the folders
// with the most changes, then one line per entry, cut unless all are asked
// for; and the same as one JSON object, never cut.
#pragma once

#include <cstddef>
#include <string>

#include "commands/tree_compare.h"
#include "core/time.h"

namespace commands {

// Entries listed before the rest is left to -all.
constexpr size_t kChangesShown = 200;

// One side of a comparison: a snapshot, or the folder as it is now.
struct ChangesSide {
  std::string SnapshotId;  // empty for now
  Time At;                 // the snapshot's, or when the folder was listed
};

struct ChangesReport {
  std::string Folder;  // the compared folder, as people write it
  ChangesSide From, To;
  TreeComparisonResult Result;
};

// "412 changed, 3 added, 1 deleted, 2 moved in C:\Docs between today 1:00 PM and now".
std::string changesSummary(const ChangesReport& report, Time now);
// The whole text; `all` lists every entry.
std::string changesText(const ChangesReport& report, bool all, Time now);
// {"schema":1,"folder":...,"from":{...},"to":{...},"counts":{...},"warning":...,
// "entries":[...],"unreadable":[...]}, with full paths and RFC 3339 times.
std::string changesJson(const ChangesReport& report, Time now);

}  // namespace commands

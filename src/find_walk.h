// The walk behind `find`: one snapshot's tree below the searched folder,
// depth first, one folder at a time, reporting the names that match.
//
// Across the snapshots of a drive most folders do not change, so a folder
// whose file ID and last-write time are those of one already listed in
// another snapshot is taken to hold the same names and is not listed again:
// what is kept of it is its matching names and its subfolders' names, never
// its listing. Its subfolders are still visited, each by its own identity
// read in this snapshot: a change inside a subfolder leaves its parent's
// last-write time as it was, and a parent's listing may carry a stale time
// for a subfolder. A time set back by hand defeats this; a thorough walk
// lists every folder. No file access of its own: the tree is read through
// a FindSource.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/tree_entry.h"
#include "name_pattern.h"

// How a walk reads one snapshot's tree. Paths are relative to the searched
// folder ("" for itself), names joined by '/'.
struct FindSource {
  // What the folder holds; links, junctions and mount points are neither
  // entries nor followed.
  std::function<Result<FolderListing>(const std::string& relative)> list;
  // The folder's own file ID and last-write time, read without listing it.
  std::function<Result<FolderIdentity>(const std::string& relative)> identify;
};

struct FoundName {
  std::string Path;  // relative to the searched folder, names joined by '/'
  bool Folder = false;
};

struct FindReport {
  std::function<void(const FoundName&)> found;
  // Each folder as the walk comes to it, for a progress line; may be empty.
  std::function<void(const std::string& relative)> visiting;
};

// What the walks did, added up over every snapshot walked.
struct FindCounts {
  uint64_t Visited = 0;  // folders come to
  uint64_t Listed = 0;   // folders listed (asked for a listing); the rest were known
};

class FindWalk {
 public:
  FindWalk(std::string_view pattern, bool thorough);

  // Walks one snapshot's tree, telling `report` each matching name below
  // the top. Returns what could not be read, the rest walked: folders that
  // could not be listed and entries whose facts could not be read.
  std::vector<std::pair<std::string, Error>> walk(const FindSource& source,
                                                  const FindReport& report);

  const FindCounts& counts() const { return counts_; }

 private:
  struct Identity {
    FileId Id;
    Time LastWrite;
    friend bool operator<(const Identity& a, const Identity& b) {
      if (a.Id != b.Id) return a.Id < b.Id;
      return a.LastWrite < b.LastWrite;
    }
  };
  // What a listed folder held that a walk needs again: names, not entries.
  struct KnownFolder {
    std::vector<std::pair<std::string, bool>> Matches;  // name, folder
    std::vector<std::string> Subfolders;                // to be visited
  };

  NamePattern pattern_;
  bool thorough_;
  std::map<Identity, KnownFolder> known_;
  FindCounts counts_;
};

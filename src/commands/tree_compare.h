// Walks two trees side by side, one folder at a time, and compares them: what
// `changes` reports between two snapshots, or a snapshot and the folder now.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/tree_list.h"
#include "tree_diff.h"

namespace commands {

// What one side holds in the folder `relative` ("" for the top).
using ListFolder = std::function<Result<platform::FolderListing>(const std::string& relative)>;

struct TreeComparisonResult {
  TreeDiff Diff;
  // Folders that could not be listed on a side, and entries whose facts could
  // not be read: named at the end; all else is compared.
  std::vector<std::pair<std::string, Error>> Unreadable;
};

// Compares the trees below both tops. A folder is looked into on each side
// that holds it; a folder one side cannot list is left out on both, so its
// contents are not taken for added or deleted. Links, junctions, mount points
// and online-only cloud folders are never looked into.
TreeComparisonResult compareFolderTrees(const ListFolder& before, const ListFolder& after,
                                        size_t busiest = 5);

}  // namespace commands

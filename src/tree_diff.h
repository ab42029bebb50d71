// What changed in a folder's tree between two listings of it: added,
// deleted, changed and moved files and folders, and the hint that a change
// looks like mass encryption. Pure functions with no file access: the
// listings come from whoever walked the trees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "core/tree_entry.h"

enum class ChangeKind { Changed, Added, Deleted, Moved };

struct TreeChange {
  ChangeKind Kind = ChangeKind::Changed;
  std::string Path;     // where it is now; where it was for Deleted
  std::string OldPath;  // Moved, and Changed inside a moved folder; else empty
  bool Folder = false;
  // The sides it has: no "after" for Deleted, no "before" for Added.
  uint64_t SizeBefore = 0, SizeAfter = 0;
  Time WrittenBefore, WrittenAfter;
};

struct ChangeCounts {
  uint64_t Changed = 0, Added = 0, Deleted = 0, Moved = 0;
  uint64_t total() const { return Changed + Added + Deleted + Moved; }
};

struct BusyFolder {
  std::string Path;  // "" for the compared folder itself
  uint64_t Changes = 0;
};

struct TreeDiff {
  std::vector<TreeChange> Entries;  // by path
  ChangeCounts Counts;
  std::vector<BusyFolder> Busiest;  // most changes first
  // Files each folder held before, for the folders a change touched only.
  std::map<std::string, uint64_t> FilesBefore;
};

// Compares a tree folder by folder, so that what it keeps grows with the
// changes, not with the tree. A file or folder keeps its path or its ID:
// 1. the same path with the same ID (or one unknown) is the same entry;
// 2. what is left is paired by an ID found once on each side, files only
//    when their sizes are equal too (the match rests on the ID alone);
// 3. then by path (a file replaced by a new one under the same name, as
//    editors save), then by the path it had inside a moved folder, then by
//    the path in another case (Windows' names ignore case).
// Folders are never "changed": their time moves with every entry in them.
// A file carried along by its moved folder is not reported unless it
// changed too.
class TreeComparison {
 public:
  // The entries directly inside `folder` ("" for the top) on each side,
  // each with its full relative path. Call once per folder of either side.
  void addFolder(const std::string& folder, const std::vector<TreeEntry>& before,
                 const std::vector<TreeEntry>& after);
  // The changes, with at most `busiest` folders of the most changes.
  TreeDiff finish(size_t busiest = 5);

 private:
  std::vector<TreeChange> found_;
  std::vector<TreeEntry> gone_, come_;  // not paired within their folder
  std::map<std::string, uint64_t> filesBefore_;
};

// Both trees at once, each a listing of every entry in any order.
TreeDiff compareTrees(const std::vector<TreeEntry>& before, const std::vector<TreeEntry>& after,
                      size_t busiest = 5);

// A rewrite that looks like mass encryption: files whose names gained one
// common new extension (a file paired by name with the one it replaced,
// whether or not its ID stayed), at least kMassRewriteFiles of them, or
// half or more of a folder that held kMassRewriteFolder files or more.
constexpr uint64_t kMassRewriteFiles = 50;
constexpr uint64_t kMassRewriteFolder = 20;
struct MassRewrite {
  std::string Extension;  // ".locked", as the new names spell it
  uint64_t Files = 0;     // files that gained it in the whole tree
};
std::optional<MassRewrite> massRewriteHint(const TreeDiff& diff);

// The plain warning, said once: a hint, never a verdict. `from` and `to`
// are the span as the output names it, `folder` the compared folder.
std::string massRewriteWarning(const MassRewrite& hint, const std::string& from,
                               const std::string& to, const std::string& folder);

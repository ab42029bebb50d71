/*
 * Walks both trees with one stack of folder paths, listing a folder on the sides that hold it,
 * handing the entries to a single TreeComparison and stacking the subfolders found. Failures
 * gather in Unreadable without stopping the walk. The diff is taken only once the stack is empty.
 */
#include "commands/tree_compare.h"

#include <algorithm>
#include <map>
#include <set>

namespace commands {

namespace {

// The folders of a listing worth looking into.
std::set<std::string> foldersIn(const platform::FolderListing& listing) {
  std::set<std::string> folders;
  for (const TreeEntry& e : listing.Entries) {
    if (e.Folder) folders.insert(e.Path);
  }
  // Only this set loses the online-only folders; the listing's Entries are untouched and still get
  // compared.
  for (const std::string& path : listing.OnlineOnly) folders.erase(path);
  return folders;
}

}  // namespace

TreeComparisonResult compareFolderTrees(const ListFolder& before, const ListFolder& after,
                                        size_t busiest) {
  TreeComparisonResult result;
  TreeComparison comparison;
  struct Pending {
    std::string path;
    bool inBefore, inAfter;
  };
  // Depth first: what waits is the folders beside the current path, not the tree.
  std::vector<Pending> pending{{"", true, true}};
  while (!pending.empty()) {
    const Pending folder = std::move(pending.back());
    pending.pop_back();
    platform::FolderListing sides[2];
    bool listed = true;
    for (int side = 0; side < 2; ++side) {
      // A side without the folder keeps an empty listing, so the comparison sees entries on the
      // other side only.
      if (!(side == 0 ? folder.inBefore : folder.inAfter)) continue;
      Result<platform::FolderListing> listing = (side == 0 ? before : after)(folder.path);
      if (!listing) {
        result.Unreadable.emplace_back(folder.path, listing.error());
        listed = false;
        break;
      }
      sides[side] = std::move(*listing);
    }
    // Nothing below this folder is stacked, and what the first side had already listed is dropped
    // too.
    if (!listed) continue;
    for (platform::FolderListing& side : sides) {
      for (auto& unreadable : side.Unreadable) result.Unreadable.push_back(std::move(unreadable));
    }
    comparison.addFolder(folder.path, sides[0].Entries, sides[1].Entries);
    const std::set<std::string> was = foldersIn(sides[0]), is = foldersIn(sides[1]);
    std::set<std::string> below = was;
    below.insert(is.begin(), is.end());
    // Reversed, so that the stack hands them out in name order.
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      pending.push_back({*it, was.contains(*it), is.contains(*it)});
    }
  }
  result.Diff = comparison.finish(busiest);
  return result;
}

}  // namespace commands

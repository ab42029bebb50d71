#include "find_walk.h"

#include <algorithm>
#include <optional>
#include <set>

namespace {

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string lastName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FindWalk::FindWalk(std::string_view pattern, bool thorough)
    : pattern_(pattern), thorough_(thorough) {}

std::vector<std::pair<std::string, Error>> FindWalk::walk(const FindSource& source,
                                                          const FindReport& report) {
  std::vector<std::pair<std::string, Error>> unreadable;
  // Depth first: what waits is the folders beside the current path, not the tree.
  std::vector<std::string> pending{""};
  auto visitLater = [&](const std::string& folder, const std::vector<std::string>& names) {
    // Reversed, so that the stack hands them out in the order given.
    for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back(joined(folder, *it));
  };
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    ++counts_.Visited;
    if (report.visiting) report.visiting(folder);

    std::optional<Identity> identity;
    if (!thorough_) {
      // A folder whose identity cannot be read, or that has no ID, is listed.
      Result<FolderIdentity> read = source.identify(folder);
      if (read && read->Id) identity = Identity{*read->Id, read->LastWrite};
      if (identity) {
        if (auto known = known_.find(*identity); known != known_.end()) {
          for (const auto& [name, isFolder] : known->second.Matches) {
            report.found(FoundName{joined(folder, name), isFolder});
          }
          visitLater(folder, known->second.Subfolders);
          continue;
        }
      }
    }

    ++counts_.Listed;
    Result<FolderListing> listing = source.list(folder);
    if (!listing) {
      unreadable.emplace_back(folder, listing.error());
      continue;
    }
    const std::set<std::string> onlineOnly(listing->OnlineOnly.begin(), listing->OnlineOnly.end());
    KnownFolder learned;
    for (const TreeEntry& entry : listing->Entries) {
      std::string name = lastName(entry.Path);
      if (pattern_.matches(name)) {
        report.found(FoundName{joined(folder, name), entry.Folder});
        learned.Matches.emplace_back(name, entry.Folder);
      }
      // A cloud folder whose contents are online is never looked into.
      if (entry.Folder && !onlineOnly.contains(entry.Path)) {
        learned.Subfolders.push_back(std::move(name));
      }
    }
    std::sort(learned.Subfolders.begin(), learned.Subfolders.end());
    visitLater(folder, learned.Subfolders);
    // A folder with an entry that could not be read is listed again in the
    // next snapshot, where that entry may be readable.
    const bool whole = listing->Unreadable.empty();
    for (auto& entry : listing->Unreadable) unreadable.push_back(std::move(entry));
    if (identity && whole) known_.emplace(*identity, std::move(learned));
  }
  return unreadable;
}

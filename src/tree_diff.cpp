/*
 * Compares two listings of a folder tree and judges whether the changes look like mass encryption.
 * TreeComparison is fed one folder at a time: addFolder settles entries that kept their path and
 * sets the rest aside in gone_ and come_. Once every folder is in, finish pairs those leftovers
 * across folders, turns pairs and unpaired entries into changes, and empties the object.
 * compareTrees does the grouping for whole listings. massRewriteHint then works on the finished
 * TreeDiff alone, from its entries and its file counts per folder.
 */
#include "tree_diff.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/format.h"
#include "core/text.h"
#include "core/words.h"

namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool differs(const TreeEntry& before, const TreeEntry& after) {
  return !before.Folder && (before.Size != after.Size || before.LastWrite != after.LastWrite);
}

TreeChange changeOf(ChangeKind kind, const TreeEntry& before, const TreeEntry& after) {
  TreeChange c;
  c.Kind = kind;
  c.Path = after.Path;
  c.Folder = after.Folder;
  c.SizeBefore = before.Size;
  c.SizeAfter = after.Size;
  c.WrittenBefore = before.LastWrite;
  c.WrittenAfter = after.LastWrite;
  return c;
}

// Leaves the absent side's size and time at their defaults.
TreeChange oneSided(ChangeKind kind, const TreeEntry& e) {
  TreeChange c;
  c.Kind = kind;
  c.Path = e.Path;
  c.Folder = e.Folder;
  if (kind == ChangeKind::Deleted) {
    c.SizeBefore = e.Size;
    c.WrittenBefore = e.LastWrite;
  } else {
    c.SizeAfter = e.Size;
    c.WrittenAfter = e.LastWrite;
  }
  return c;
}

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    // Multiplying High before the XOR matters: a plain XOR would give 0 for every ID whose halves
    // are equal.
    return std::hash<uint64_t>()(id.High * 0x9E3779B97F4A7C15ull ^ id.Low);
  }
};

}  // namespace

void TreeComparison::addFolder(const std::string& folder, const std::vector<TreeEntry>& before,
                               const std::vector<TreeEntry>& after) {
  std::unordered_map<std::string, size_t> afterAt;
  // emplace keeps the first index when a path is listed twice; the later one stays unpaired and
  // ends up in come_.
  for (size_t i = 0; i < after.size(); ++i) afterAt.emplace(after[i].Path, i);
  std::vector<bool> paired(after.size(), false);
  bool touched = false;
  uint64_t files = 0;
  for (const TreeEntry& b : before) {
    if (!b.Folder) ++files;
    const auto it = afterAt.find(b.Path);
    if (it != afterAt.end() && !paired[it->second]) {
      const TreeEntry& a = after[it->second];
      // A differing ID under the same path goes to finish instead. If x.log was renamed x.1 and a
      // new x.log begun, the old file can pair by ID with x.1, leaving the new x.log as Added.
      if (a.Folder == b.Folder && (!a.Id || !b.Id || *a.Id == *b.Id)) {
        paired[it->second] = true;
        if (differs(b, a)) {
          found_.push_back(changeOf(ChangeKind::Changed, b, a));
          touched = true;
        }
        continue;
      }
    }
    gone_.push_back(b);
    touched = true;
  }
  for (size_t i = 0; i < after.size(); ++i) {
    if (paired[i]) continue;
    come_.push_back(after[i]);
    touched = true;
  }
  // Counts the files of the before side, so a folder with entries only on the after side is
  // recorded with 0.
  if (touched) filesBefore_[folder] = files;
}

TreeDiff TreeComparison::finish(size_t busiest) {
  std::vector<bool> goneUsed(gone_.size(), false), comeUsed(come_.size(), false);
  std::vector<std::pair<size_t, size_t>> pairs;  // gone_, come_
  auto pair = [&](size_t g, size_t c) {
    goneUsed[g] = comeUsed[c] = true;
    pairs.emplace_back(g, c);
  };

  // By ID, where each side holds it once: a hard link's several names would
  // pair by chance.
  std::unordered_map<FileId, std::pair<size_t, int>, FileIdHash> goneById, comeById;
  // Each slot holds the last index seen and how often the ID occurred; the index is used only when
  // that count is 1 on both sides.
  for (size_t i = 0; i < gone_.size(); ++i) {
    if (!gone_[i].Id) continue;
    auto& slot = goneById[*gone_[i].Id];
    slot = {i, slot.second + 1};
  }
  for (size_t i = 0; i < come_.size(); ++i) {
    if (!come_[i].Id) continue;
    auto& slot = comeById[*come_[i].Id];
    slot = {i, slot.second + 1};
  }
  std::unordered_map<std::string, std::string> movedFolders;  // new path -> old
  for (const auto& [id, come] : comeById) {
    const auto it = goneById.find(id);
    if (come.second != 1 || it == goneById.end() || it->second.second != 1) continue;
    const TreeEntry& g = gone_[it->second.first];
    const TreeEntry& c = come_[come.first];
    if (g.Folder != c.Folder || (!c.Folder && g.Size != c.Size)) continue;
    pair(it->second.first, come.first);
    // Only folders paired by ID are recorded here; folders paired by the later passes do not help
    // oldPlace.
    if (c.Folder) movedFolders.emplace(c.Path, g.Path);
  }

  // Where a path of the new tree was before its folders moved.
  auto oldPlace = [&](const std::string& path) {
    std::vector<std::string> names;
    std::string at = parentOf(path);
    std::string base;
    // Climbs to the nearest moved ancestor and puts the names passed on the way back under its old
    // path. With a moved to b, b/x/f.txt collects x, finds b and gives a/x/f.txt. Without a moved
    // ancestor the path comes back unchanged.
    while (!at.empty()) {
      const auto it = movedFolders.find(at);
      if (it != movedFolders.end()) {
        base = it->second;
        break;
      }
      names.push_back(nameOf(at));
      at = parentOf(at);
    }
    for (auto n = names.rbegin(); n != names.rend(); ++n) base = joined(base, *n);
    return joined(base, nameOf(path));
  };

  // Pairs what is still unpaired by a key made from the path; the flag tells keyOf that the path
  // is from the new tree. On equal keys the first gone entry wins, and a file never pairs with a
  // folder.
  auto pairBy = [&](auto keyOf) {
    std::unordered_map<std::string, size_t> goneAt;
    for (size_t i = 0; i < gone_.size(); ++i) {
      if (!goneUsed[i]) goneAt.emplace(keyOf(gone_[i].Path, false), i);
    }
    for (size_t i = 0; i < come_.size(); ++i) {
      if (comeUsed[i]) continue;
      const auto it = goneAt.find(keyOf(come_[i].Path, true));
      if (it == goneAt.end() || goneUsed[it->second]) continue;
      if (gone_[it->second].Folder != come_[i].Folder) continue;
      pair(it->second, i);
    }
  };
  // The passes run from the strictest key to the loosest, since an entry taken by one is closed to
  // the next. An exact name therefore wins over one that differs only in case.
  pairBy([](const std::string& path, bool) { return path; });
  if (!movedFolders.empty()) {
    pairBy([&](const std::string& path, bool now) { return now ? oldPlace(path) : path; });
  }
  pairBy([](const std::string& path, bool) { return toUpper(path); });

  std::vector<TreeChange> entries = std::move(found_);
  for (const auto& [g, c] : pairs) {
    const TreeEntry& before = gone_[g];
    const TreeEntry& after = come_[c];
    // An entry still in its old place, directly or inside a moved folder, is reported only if its
    // content changed. With a moved to b, b/x/f.txt maps back to a/x/f.txt and is dropped, while b
    // maps to itself, not to a, and is reported as Moved.
    if (before.Path == after.Path || oldPlace(after.Path) == before.Path) {
      if (!differs(before, after)) continue;
      TreeChange change = changeOf(ChangeKind::Changed, before, after);
      if (before.Path != after.Path) change.OldPath = before.Path;
      entries.push_back(std::move(change));
      continue;
    }
    TreeChange change = changeOf(ChangeKind::Moved, before, after);
    change.OldPath = before.Path;
    entries.push_back(std::move(change));
  }
  for (size_t i = 0; i < gone_.size(); ++i) {
    if (!goneUsed[i]) entries.push_back(oneSided(ChangeKind::Deleted, gone_[i]));
  }
  for (size_t i = 0; i < come_.size(); ++i) {
    if (!comeUsed[i]) entries.push_back(oneSided(ChangeKind::Added, come_[i]));
  }
  // Pairs came partly from unordered maps, so this sort is what makes the order repeatable. Kind
  // decides where one path was both added and deleted.
  std::sort(entries.begin(), entries.end(), [](const TreeChange& a, const TreeChange& b) {
    return a.Path != b.Path ? a.Path < b.Path : a.Kind < b.Kind;
  });

  TreeDiff diff;
  std::map<std::string, uint64_t> perFolder;
  for (const TreeChange& e : entries) {
    switch (e.Kind) {
      case ChangeKind::Changed:
        ++diff.Counts.Changed;
        break;
      case ChangeKind::Added:
        ++diff.Counts.Added;
        break;
      case ChangeKind::Deleted:
        ++diff.Counts.Deleted;
        break;
      case ChangeKind::Moved:
        ++diff.Counts.Moved;
        break;
    }
    // A move counts for the folder the entry is in now, not the one it left.
    ++perFolder[parentOf(e.Path)];
  }
  for (const auto& [path, changes] : perFolder) diff.Busiest.push_back({path, changes});
  // perFolder is sorted by path and the sort is stable, so folders with equal counts stay in path
  // order.
  std::stable_sort(diff.Busiest.begin(), diff.Busiest.end(),
                   [](const BusyFolder& a, const BusyFolder& b) { return a.Changes > b.Changes; });
  if (diff.Busiest.size() > busiest) diff.Busiest.resize(busiest);
  diff.Entries = std::move(entries);
  // The members have been moved from, so the assignment that follows gives the object a clean
  // start for another comparison.
  diff.FilesBefore = std::move(filesBefore_);
  *this = TreeComparison();
  return diff;
}

TreeDiff compareTrees(const std::vector<TreeEntry>& before, const std::vector<TreeEntry>& after,
                      size_t busiest) {
  // Keyed by parent so that each folder of either side reaches addFolder exactly once, as it
  // requires.
  std::map<std::string, std::pair<std::vector<TreeEntry>, std::vector<TreeEntry>>> folders;
  for (const TreeEntry& e : before) folders[parentOf(e.Path)].first.push_back(e);
  for (const TreeEntry& e : after) folders[parentOf(e.Path)].second.push_back(e);
  TreeComparison comparison;
  for (const auto& [folder, sides] : folders)
    comparison.addFolder(folder, sides.first, sides.second);
  return comparison.finish(busiest);
}

std::optional<MassRewrite> massRewriteHint(const TreeDiff& diff) {
  // Each file whose name gained an extension, by that extension (in
  // Windows' case) and the folder it was in.
  struct Tally {
    std::string spelling;
    uint64_t files = 0;
    std::map<std::string, uint64_t> perFolder;
  };
  std::map<std::string, Tally> byExtension;
  auto count = [&](const std::string& oldPath, const std::string& newPath) {
    const std::string oldName = nameOf(oldPath), newName = nameOf(newPath);
    const size_t dot = newName.rfind('.');
    if (dot == std::string::npos || dot + 1 >= newName.size()) return;
    // The new name must be the whole old name plus one extension: report.docx to
    // report.docx.locked counts, report.docx to report.locked does not.
    if (newName.compare(0, dot, oldName) != 0 || dot != oldName.size()) return;
    Tally& t = byExtension[toUpper(newName.substr(dot))];
    if (t.spelling.empty()) t.spelling = newName.substr(dot);
    ++t.files;
    // Filed under the old folder, because FilesBefore counts what that folder held before.
    ++t.perFolder[parentOf(oldPath)];
  };
  // A new file written beside the old one, which was deleted: paired by name.
  std::set<std::string> deletedFiles;
  for (const TreeChange& e : diff.Entries) {
    if (e.Kind == ChangeKind::Deleted && !e.Folder) deletedFiles.insert(e.Path);
  }
  for (const TreeChange& e : diff.Entries) {
    if (e.Folder) continue;
    if (e.Kind == ChangeKind::Moved) count(e.OldPath, e.Path);
    if (e.Kind != ChangeKind::Added) continue;
    const size_t dot = e.Path.rfind('.');
    // A slash after the last dot means the dot belongs to a folder: v1.2/readme has no extension
    // to strip.
    if (dot == std::string::npos || e.Path.find('/', dot) != std::string::npos) continue;
    const std::string old = e.Path.substr(0, dot);
    if (deletedFiles.contains(old)) count(old, e.Path);
  }

  std::optional<MassRewrite> best;
  for (const auto& [key, t] : byExtension) {
    bool enough = t.files >= kMassRewriteFiles;
    for (const auto& [folder, files] : t.perFolder) {
      const auto held = diff.FilesBefore.find(folder);
      // Doubling avoids the rounding of a division: of 21 files, 11 are needed (22 >= 21), where
      // 21 / 2 would let 10 pass.
      if (held != diff.FilesBefore.end() && held->second >= kMassRewriteFolder &&
          files * 2 >= held->second) {
        enough = true;
      }
    }
    // On equal counts the extension first in upper-case order stays.
    if (enough && (!best || t.files > best->Files)) best = MassRewrite{t.spelling, t.files};
  }
  return best;
}

std::string massRewriteWarning(const MassRewrite& hint, const std::string& from,
                               const std::string& to, const std::string& folder) {
  return format(
      "%s %s rewritten and given the extension %s between %s and %s: if nobody here did this, "
      "disconnect this computer from the network and have it checked; \"restore %s -from\" the "
      "snapshot before it brings the folder back.",
      countText(hint.Files), hint.Files == 1 ? "file was" : "files were", hint.Extension, from, to,
      folder);
}

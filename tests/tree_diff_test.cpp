// What changed between two listings of a folder's tree, and the hint that a
// change looks like mass encryption.
#include "tree_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Time minute(int m) {
  return Time::fromUnix(1'700'000'000 + int64_t{m} * 60, 0, 0);
}

TreeEntry file(const std::string& path, uint64_t size, int written, std::optional<uint64_t> id) {
  TreeEntry e;
  e.Path = path;
  e.Size = size;
  e.LastWrite = minute(written);
  if (id) e.Id = FileId{0, *id};
  return e;
}

TreeEntry folder(const std::string& path, std::optional<uint64_t> id) {
  TreeEntry e = file(path, 0, 0, id);
  e.Folder = true;
  return e;
}

// One line per change: "moved b.txt from a.txt", "added x/" for a folder.
std::vector<std::string> described(const TreeDiff& diff) {
  static const char* const kinds[] = {"changed", "added", "deleted", "moved"};
  std::vector<std::string> out;
  for (const TreeChange& c : diff.Entries) {
    std::string line =
        std::string(kinds[static_cast<int>(c.Kind)]) + " " + c.Path + (c.Folder ? "/" : "");
    if (!c.OldPath.empty()) line += " from " + c.OldPath;
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(TreeDiff, WhatHappenedToEachEntry) {
  const std::nullopt_t noId = std::nullopt;
  struct Case {
    const char* name;
    std::vector<TreeEntry> before, after;
    Lines want;
  } cases[] = {
      {"nothing changed",
       {file("a.txt", 5, 1, 1), folder("d", 2)},
       {file("a.txt", 5, 1, 1), folder("d", 2)},
       {}},
      {"size and time each make a change",
       {file("a.txt", 5, 1, 1), file("b.txt", 5, 1, 2)},
       {file("a.txt", 6, 1, 1), file("b.txt", 5, 2, 2)},
       {"changed a.txt", "changed b.txt"}},
      {"added and deleted, files and folders",
       {file("old.txt", 1, 1, 1), folder("gone", 2)},
       {file("new.txt", 1, 1, 3), folder("fresh", 4)},
       {"added fresh/", "deleted gone/", "added new.txt", "deleted old.txt"}},
      {"renamed and moved by ID",
       {folder("d", 1), file("a.txt", 5, 1, 2), file("d/b.txt", 7, 1, 3)},
       {folder("d", 1), file("d/a2.txt", 5, 1, 2), file("b.txt", 7, 1, 3)},
       {"moved b.txt from d/b.txt", "moved d/a2.txt from a.txt"}},
      {"the same ID with another size is not taken as a move",
       {file("a.txt", 5, 1, 1)},
       {file("b.txt", 6, 1, 1)},
       {"deleted a.txt", "added b.txt"}},
      {"a file saved as a new one under its name",
       {file("a.doc", 5, 1, 1), file("b.doc", 5, 1, 2)},
       {file("a.doc", 9, 2, 7), file("b.doc", 5, 1, 8)},
       {"changed a.doc"}},
      {"a moved folder carries its files along",
       {folder("A", 1), folder("A/sub", 2), file("A/sub/x", 1, 1, 3), file("A/y", 1, 1, 4)},
       {folder("B", 1), folder("B/sub", 2), file("B/sub/x", 1, 1, 3), file("B/y", 2, 2, 9)},
       {"moved B/ from A", "changed B/y from A/y"}},
      {"a new folder where a moved one was",
       {folder("A", 1), file("A/x", 1, 1, 2)},
       {folder("A", 5), file("A/x", 3, 3, 6), folder("B", 1), file("B/x", 1, 1, 2)},
       {"added A/", "added A/x", "moved B/ from A"}},
      {"without IDs a rename is deleted and added",
       {file("a.txt", 5, 1, noId)},
       {file("b.txt", 5, 1, noId)},
       {"deleted a.txt", "added b.txt"}},
      {"without IDs a rename of case only is a move",
       {file("Report.txt", 5, 1, noId)},
       {file("report.TXT", 5, 1, noId)},
       {"moved report.TXT from Report.txt"}},
      {"hard links: an ID on two paths pairs nothing",
       {file("a", 5, 1, 1), file("b", 5, 1, 1)},
       {file("c", 5, 1, 1), file("d", 5, 1, 1)},
       {"deleted a", "deleted b", "added c", "added d"}},
      {"a file replaced by a folder of its name",
       {file("x", 5, 1, 1)},
       {folder("x", 2)},
       {"added x/", "deleted x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(described(compareTrees(c.before, c.after)), c.want) << c.name;
  }
}

TEST(TreeDiff, SidesCountsAndBusiestFolders) {
  const TreeDiff diff =
      compareTrees({file("a", 5, 1, 1), file("d/b", 1, 1, 2), file("d/c", 1, 1, 3),
                    file("e/f", 4, 1, 4), file("e/g", 1, 1, 5)},
                   {file("a", 6, 2, 1), file("d/b", 2, 1, 2), file("d/c", 2, 1, 3),
                    file("d/n", 1, 1, 6), file("e/f2", 4, 1, 4)},
                   2);
  EXPECT_EQ(described(diff), (Lines{"changed a", "changed d/b", "changed d/c", "added d/n",
                                    "moved e/f2 from e/f", "deleted e/g"}));
  EXPECT_EQ(diff.Counts.Changed, 3u);
  EXPECT_EQ(diff.Counts.Added, 1u);
  EXPECT_EQ(diff.Counts.Deleted, 1u);
  EXPECT_EQ(diff.Counts.Moved, 1u);
  ASSERT_EQ(diff.Busiest.size(), 2u);
  EXPECT_EQ(diff.Busiest[0].Path, "d");
  EXPECT_EQ(diff.Busiest[0].Changes, 3u);
  EXPECT_EQ(diff.Busiest[1].Path, "e");
  EXPECT_EQ(diff.Busiest[1].Changes, 2u);

  const TreeChange& changed = diff.Entries[0];
  EXPECT_EQ(changed.SizeBefore, 5u);
  EXPECT_EQ(changed.SizeAfter, 6u);
  EXPECT_EQ(changed.WrittenBefore, minute(1));
  EXPECT_EQ(changed.WrittenAfter, minute(2));
  const TreeChange& deleted = diff.Entries[5];
  EXPECT_EQ(deleted.SizeBefore, 1u);
  EXPECT_EQ(deleted.SizeAfter, 0u);
  EXPECT_TRUE(deleted.WrittenAfter.isZero());
  EXPECT_EQ(diff.FilesBefore.at("d"), 2u);
}

// A walk that hands over one folder at a time gets what the whole trees give.
TEST(TreeDiff, FolderByFolderAsAWalkFeedsIt) {
  TreeComparison walk;
  walk.addFolder("", {folder("A", 1), file("k", 1, 1, 5)}, {folder("B", 1), file("k", 1, 1, 5)});
  walk.addFolder("A", {file("A/x", 1, 1, 2)}, {});
  walk.addFolder("B", {}, {file("B/x", 1, 1, 2), file("B/new", 1, 1, 3)});
  EXPECT_EQ(described(walk.finish()), (Lines{"moved B/ from A", "added B/new"}));
}

// ---- the mass-rewrite hint ----

// Folders of numbered files, each with its own ID.
std::vector<TreeEntry> filesIn(const std::vector<std::pair<std::string, int>>& folders) {
  std::vector<TreeEntry> out;
  uint64_t id = 1;
  for (const auto& [name, count] : folders) {
    out.push_back(folder(name, id++));
    for (int i = 0; i < count; ++i) {
      out.push_back(file(name + "/doc" + std::to_string(i) + ".docx", 100, 1, id++));
    }
  }
  return out;
}

// The first `count` files of `folderName` given `extension`: renamed in
// place (ID kept) or written anew and the old ones deleted.
std::vector<TreeEntry> rewritten(std::vector<TreeEntry> tree, const std::string& folderName,
                                 int count, const std::string& extension, bool keepId) {
  for (TreeEntry& e : tree) {
    if (count == 0) break;
    // Files already given an extension stay as they are.
    if (e.Folder || e.Path.rfind(folderName + "/", 0) != 0 || e.LastWrite == minute(30)) continue;
    e.Path += extension;
    e.LastWrite = minute(30);
    if (!keepId) e.Id = FileId{1, e.Id->Low};
    --count;
  }
  return tree;
}

struct Rewrite {
  std::string folder;
  int files;
  std::string extension;
};

std::optional<MassRewrite> hintFor(const std::vector<std::pair<std::string, int>>& folders,
                                   const std::vector<Rewrite>& rewrites, bool keepId = true) {
  const std::vector<TreeEntry> before = filesIn(folders);
  std::vector<TreeEntry> after = before;
  for (const Rewrite& r : rewrites)
    after = rewritten(after, r.folder, r.files, r.extension, keepId);
  return massRewriteHint(compareTrees(before, after));
}

TEST(MassRewriteHint, AtTheEdgesAndJustBelow) {
  using Folders = std::vector<std::pair<std::string, int>>;
  const Folders three{{"a", 40}, {"b", 40}, {"c", 40}};
  struct Case {
    const char* name;
    Folders folders;
    std::vector<Rewrite> rewrites;
    bool keepId;
    uint64_t wantFiles;  // 0: no hint
  } cases[] = {
      {"50 files, none half its folder",
       three,
       {{"a", 17, ".locked"}, {"b", 17, ".locked"}, {"c", 16, ".locked"}},
       true,
       50},
      {"49 files",
       three,
       {{"a", 17, ".locked"}, {"b", 16, ".locked"}, {"c", 16, ".locked"}},
       true,
       0},
      {"50 files written anew, the old ones deleted",
       three,
       {{"a", 17, ".locked"}, {"b", 17, ".locked"}, {"c", 16, ".locked"}},
       false,
       50},
      {"half of a folder of 20", {{"a", 20}}, {{"a", 10, ".locked"}}, true, 10},
      {"half of a folder of 20, written anew", {{"a", 20}}, {{"a", 10, ".locked"}}, false, 10},
      {"just under half of a folder of 20", {{"a", 20}}, {{"a", 9, ".locked"}}, true, 0},
      {"half of a folder of 19", {{"a", 19}}, {{"a", 10, ".locked"}}, true, 0},
      {"the case of the extension does not matter",
       {{"a", 20}},
       {{"a", 5, ".locked"}, {"a", 5, ".LOCKED"}},
       true,
       10},
      {"no one common extension",
       Folders{{"a", 100}, {"b", 100}},
       {{"a", 25, ".locked"}, {"b", 25, ".crypt"}},
       true,
       0},
  };
  for (const Case& c : cases) {
    const std::optional<MassRewrite> hint = hintFor(c.folders, c.rewrites, c.keepId);
    if (c.wantFiles == 0) {
      EXPECT_FALSE(hint) << c.name;
      continue;
    }
    ASSERT_TRUE(hint) << c.name;
    EXPECT_EQ(hint->Files, c.wantFiles) << c.name;
    EXPECT_EQ(hint->Extension, ".locked") << c.name;
  }
}

TEST(MassRewriteHint, OnlyNamesThatGainedAnExtensionCount) {
  const std::vector<TreeEntry> before = filesIn({{"a", 20}});
  // Every file's extension replaced: a.docx -> a.locked gains nothing.
  std::vector<TreeEntry> replaced = before;
  for (TreeEntry& e : replaced) {
    if (!e.Folder) e.Path = e.Path.substr(0, e.Path.rfind('.')) + ".locked";
  }
  EXPECT_FALSE(massRewriteHint(compareTrees(before, replaced)));
  // Copies beside files that are still there: nothing was rewritten.
  std::vector<TreeEntry> copied = before;
  uint64_t id = 1000;
  for (const TreeEntry& e : before) {
    if (!e.Folder) copied.push_back(file(e.Path + ".bak", e.Size, 2, id++));
  }
  EXPECT_FALSE(massRewriteHint(compareTrees(before, copied)));
}

TEST(MassRewriteHint, SaidPlainly) {
  EXPECT_EQ(
      massRewriteWarning({".locked", 318}, "1:00 PM", "2:00 PM", "C:\\Users\\ann\\Documents"),
      "318 files were rewritten and given the extension .locked between 1:00 PM and 2:00 PM: "
      "if nobody here did this, disconnect this computer from the network and have it "
      "checked; \"restore C:\\Users\\ann\\Documents -from\" the snapshot before it brings the "
      "folder back.");
}

}  // namespace

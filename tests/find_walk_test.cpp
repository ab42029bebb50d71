// The walk behind find, over snapshots made up in memory: which folders it
// lists, which it knows by their identity, and what it finds.
#include "find_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/tree_list.h"

namespace {

// One folder of a made-up snapshot. Names ending in '/' are folders.
struct FakeFolder {
  uint64_t Id = 0;  // 0: the file system gives none
  // Seconds since the Unix epoch, handed out only by identify. A test changes this number to make
  // a folder count as changed.
  int64_t Written = 0;
  // Each name ending in '/' needs its own FakeTree entry under the joined path, because list looks
  // up the subfolder's ID there and at() throws if it is missing.
  std::vector<std::string> Names;
  bool Unlistable = false;
  std::vector<std::string> UnreadableNames;  // entries whose facts cannot be read
};
using FakeTree = std::map<std::string, FakeFolder>;  // by relative path

FakeFolder folder(uint64_t id, int64_t written, std::vector<std::string> names) {
  return FakeFolder{id, written, std::move(names), false, {}};
}

// The top folder's path is empty, so its children get no leading slash: "" and "docs" give "docs",
// then "docs" and "2024" give "docs/2024", which are the keys FakeTree uses.
std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

class FakeSnapshot {
 public:
  explicit FakeSnapshot(FakeTree tree) : tree_(std::move(tree)) {}

  // Both functions capture this snapshot by pointer, so the returned source must not be used after
  // the snapshot is gone.
  FindSource source() {
    FindSource s;
    s.list = [this](const std::string& relative) -> Result<platform::FolderListing> {
      // Recorded before the refusal below, so a folder that cannot be listed still counts as an
      // attempt.
      listed.push_back(relative);
      const FakeFolder& f = tree_.at(relative);
      if (f.Unlistable) return fail(Error("list " + relative + ": access denied"));
      platform::FolderListing out;
      // The name is taken by value because the slash is cut off it; the stored tree keeps its
      // marker for later listings.
      for (std::string name : f.Names) {
        const bool isFolder = name.ends_with('/');
        if (isFolder) name.pop_back();
        TreeEntry e;
        e.Path = joined(relative, name);
        e.Folder = isFolder;
        // The parent's copy of a subfolder's time, which may be stale: a
        // walk must not go by it.
        e.LastWrite = Time::fromUnix(1, 0, 0);
        e.Id = FileId{0, isFolder ? tree_.at(e.Path).Id : 0};
        out.Entries.push_back(e);
      }
      for (const std::string& name : f.UnreadableNames) {
        out.Unreadable.emplace_back(joined(relative, name), Error("stat " + name + ": denied"));
      }
      return out;
    };
    s.identify = [this](const std::string& relative) -> Result<platform::FolderIdentity> {
      identified.push_back(relative);
      const FakeFolder& f = tree_.at(relative);
      platform::FolderIdentity identity;
      // With an Id of 0 the identity keeps its default, which is how a folder without an ID looks
      // to the walk.
      if (f.Id != 0) identity.Id = FileId{0, f.Id};
      identity.LastWrite = Time::fromUnix(f.Written, 0, 0);
      return identity;
    };
    return s;
  }

  // Paths in the order the walk asked for them, including repeats.
  std::vector<std::string> listed, identified;

 private:
  FakeTree tree_;
};

struct Walked {
  std::set<std::string> found;  // "path" or "path/" for a folder
  std::vector<std::string> unreadable;
};

// The walk is passed in by reference because what it learned from one snapshot must carry over to
// the next call; the order of the calls is therefore part of each test.
Walked walkOnce(FindWalk& walk, FakeSnapshot& snapshot) {
  Walked out;
  FindReport report;
  report.found = [&](const FoundName& name) {
    // The set alone would swallow a duplicate, so the result of insert is checked to catch a path
    // reported twice.
    EXPECT_TRUE(out.found.insert(name.Path + (name.Folder ? "/" : "")).second)
        << name.Path << " reported twice";
  };
  for (const auto& [path, why] : walk.walk(snapshot.source(), report)) {
    out.unreadable.push_back(path);
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// top{docs/{2024/{report.txt}}, music/{a.mp3}}, every folder with an ID.
FakeTree baseTree() {
  // For "report*" there is one match at the top and one two levels down, while notes.txt and a.mp3
  // must stay out.
  return {
      {"", folder(1, 100, {"docs/", "music/", "report.doc"})},
      {"docs", folder(2, 100, {"2024/"})},
      {"docs/2024", folder(3, 100, {"report.txt", "notes.txt"})},
      {"music", folder(4, 100, {"a.mp3"})},
  };
}

TEST(FindWalk, AnUnchangedFolderIsKnownNotListedAndItsSubfoldersAreVisited) {
  FindWalk walk("report*", false);
  FakeSnapshot newer(baseTree()), older(baseTree());
  const std::set<std::string> expected{"report.doc", "docs/2024/report.txt"};
  EXPECT_EQ(walkOnce(walk, newer).found, expected);
  EXPECT_EQ(sorted(newer.listed), (std::vector<std::string>{"", "docs", "docs/2024", "music"}));

  // Nothing is listed in this second walk, so these names can only come from what the first one
  // remembered.
  EXPECT_EQ(walkOnce(walk, older).found, expected);
  EXPECT_TRUE(older.listed.empty());
  EXPECT_EQ(sorted(older.identified), (std::vector<std::string>{"", "docs", "docs/2024", "music"}));
  // Four folders in two snapshots make 8 visits; only the first snapshot's 4 needed a listing.
  EXPECT_EQ(walk.counts().Visited, 8u);
  EXPECT_EQ(walk.counts().Listed, 4u);
}

TEST(FindWalk, AChangeTwoLevelsDownUnderUnchangedParentsIsFound) {
  FindWalk walk("report*", false);
  FakeSnapshot newer(baseTree());
  walkOnce(walk, newer);
  // The file was made after the first snapshot only in docs/2024: its
  // parents keep their times, and docs's listing still has 2024's old one.
  FakeTree tree = baseTree();
  // The ID stays 3 and only the time moves from 100 to 200, so the ID alone must not make the
  // folder known.
  tree["docs/2024"] = folder(3, 200, {"report.txt", "notes.txt", "report-final.txt"});
  FakeSnapshot later(tree);
  EXPECT_EQ(
      walkOnce(walk, later).found,
      (std::set<std::string>{"report.doc", "docs/2024/report.txt", "docs/2024/report-final.txt"}));
  EXPECT_EQ(later.listed, (std::vector<std::string>{"docs/2024"}));
}

TEST(FindWalk, AMovedFolderIsFoundAtItsNewPath) {
  FindWalk walk("report*", false);
  FakeSnapshot before(baseTree());
  walkOnce(walk, before);
  // docs/2024 moved into music: both parents changed, 2024 itself did not.
  FakeTree tree = baseTree();
  tree.erase("docs/2024");
  tree["docs"] = folder(2, 300, {});
  tree["music"] = folder(4, 300, {"a.mp3", "2024/"});
  tree["music/2024"] = folder(3, 100, {"report.txt", "notes.txt"});
  FakeSnapshot after(tree);
  // The remembered names of 2024 must be joined to its present path: a walk that kept whole paths
  // would report docs/2024/report.txt here.
  EXPECT_EQ(walkOnce(walk, after).found,
            (std::set<std::string>{"report.doc", "music/2024/report.txt"}));
  EXPECT_EQ(sorted(after.listed), (std::vector<std::string>{"docs", "music"}));
}

TEST(FindWalk, ThoroughListsEveryFolderOfEverySnapshot) {
  FindWalk walk("report*", true);
  FakeSnapshot one(baseTree()), two(baseTree());
  walkOnce(walk, one);
  EXPECT_EQ(walkOnce(walk, two).found,
            (std::set<std::string>{"report.doc", "docs/2024/report.txt"}));
  EXPECT_EQ(sorted(two.listed), (std::vector<std::string>{"", "docs", "docs/2024", "music"}));
  // A thorough walk does not even ask for identities, since no answer could spare it a listing.
  EXPECT_TRUE(one.identified.empty() && two.identified.empty());
  EXPECT_EQ(walk.counts().Listed, 8u);
  EXPECT_EQ(walk.counts().Visited, 8u);
}

TEST(FindWalk, AFolderWithoutIdIsAlwaysListed) {
  FindWalk walk("*.txt", false);
  FakeTree tree = baseTree();
  tree["docs/2024"].Id = 0;
  FakeSnapshot one(tree), two(tree);
  walkOnce(walk, one);
  EXPECT_EQ(walkOnce(walk, two).found,
            (std::set<std::string>{"docs/2024/report.txt", "docs/2024/notes.txt"}));
  // The other three folders have IDs and unchanged times, so only the one without an ID is listed
  // again.
  EXPECT_EQ(two.listed, (std::vector<std::string>{"docs/2024"}));
}

TEST(FindWalk, WhatCannotBeReadIsNamedAndTheWalkGoesOn) {
  FindWalk walk("*", false);
  FakeTree tree = baseTree();
  tree["docs"].Unlistable = true;
  tree["music"].UnreadableNames = {"b.mp3"};
  FakeSnapshot one(tree), two(tree);
  Walked first = walkOnce(walk, one);
  // Compared unsorted, so this also fixes the order in which failures are named.
  EXPECT_EQ(first.unreadable, (std::vector<std::string>{"docs", "music/b.mp3"}));
  // docs itself is still found, through the top folder's listing, but nothing below it can be
  // reached.
  EXPECT_EQ(first.found, (std::set<std::string>{"docs/", "music/", "report.doc", "music/a.mp3"}));
  // Neither is taken as known: both are listed again, and named again.
  Walked second = walkOnce(walk, two);
  EXPECT_EQ(sorted(two.listed), (std::vector<std::string>{"docs", "music"}));
  EXPECT_EQ(second.unreadable, first.unreadable);
  EXPECT_EQ(second.found, first.found);
}

TEST(FindWalk, NamesMatchAsWindowsComparesThem) {
  FakeTree tree = {
      {"", folder(1, 100, {"Report1.TXT", "report10.txt", "REPORTS/", "résumé.txt"})},
      {"REPORTS", folder(2, 100, {"report2.txt"})},
  };
  struct Case {
    const char* pattern;
    std::set<std::string> found;
  };
  // "report?.txt" takes exactly one character for the '?', so Report1.TXT fits and report10.txt
  // does not. "reports" has no wildcard and must equal the whole name, which leaves out
  // report2.txt inside that folder. The accented pattern shows that case is ignored beyond ASCII
  // too.
  const Case cases[] = {
      {"report?.txt", {"Report1.TXT", "REPORTS/report2.txt"}},
      {"reports", {"REPORTS/"}},
      {"RÉSUMÉ.*", {"résumé.txt"}},
      {"*1*", {"Report1.TXT", "report10.txt"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The pattern is fixed at construction, so each case needs its own walk, which also starts
    // with no remembered folders.
    FindWalk walk(c.pattern, false);
    FakeSnapshot snapshot(tree);
    EXPECT_EQ(walkOnce(walk, snapshot).found, c.found);
  }
}

}  // namespace

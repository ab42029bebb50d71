// Two trees walked side by side, one folder at a time, and compared.
#include "commands/tree_compare.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "test_support.h"

namespace {

using commands::compareFolderTrees;
using commands::ListFolder;
using Lines = std::vector<std::string>;

TreeEntry entry(const std::string& path, bool folder, uint64_t size, uint64_t id) {
  TreeEntry e;
  e.Path = path;
  e.Folder = folder;
  e.Size = size;
  // The time follows from the size: 10 bytes give 1'700'000'010. Entries of equal size thus look
  // untouched, and a new size changes both values at once.
  e.LastWrite = Time::fromUnix(1'700'000'000 + static_cast<int64_t>(size), 0, 0);
  e.Id = FileId{0, id};
  return e;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "docs/a.txt" gives "docs"; a name without a slash gives the empty string, the key of the top
  // folder.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A side of the walk over a flat listing; the folders it was asked for are
// noted, and those in `broken` cannot be listed.
struct FakeSide {
  std::map<std::string, platform::FolderListing> folders;
  // Looked up at each call, so a test may fill it after construction, even once lister() has been
  // handed out.
  std::set<std::string> broken;
  std::vector<std::string> asked;

  FakeSide(const std::vector<TreeEntry>& entries, const std::vector<std::string>& links = {},
           const std::vector<std::string>& onlineOnly = {}) {
    // The top folder must have a listing even when there are no entries, as the walk begins there.
    folders[""];
    for (const TreeEntry& e : entries) {
      folders[parentOf(e.Path)].Entries.push_back(e);
      // Gives a folder with nothing in it an empty listing, so that asking for it is not an error.
      if (e.Folder) folders[e.Path];
    }
    for (const std::string& l : links) folders[parentOf(l)].Links.push_back(l);
    for (const std::string& o : onlineOnly) folders[parentOf(o)].OnlineOnly.push_back(o);
  }
  ListFolder lister() {
    // Holds a pointer to this object, which must therefore outlive the walk and stay where it is.
    return [this](const std::string& relative) -> Result<platform::FolderListing> {
      // Noted before the check for `broken`, so a refused folder counts as asked for too.
      asked.push_back(relative);
      if (broken.contains(relative)) return fail(Error("list " + relative + ": access denied"));
      // Throws for a path that is not a listed folder, so a walk that enters a file or a link
      // fails the test.
      return folders.at(relative);
    };
  }
};

Lines described(const TreeDiff& diff) {
  // Indexed by the number of the change's kind, so the words must stay in the order of that enum.
  static const char* const kinds[] = {"changed", "added", "deleted", "moved"};
  Lines out;
  for (const TreeChange& c : diff.Entries) {
    // A change with an old path reads "moved docs/c.txt from docs/b.txt"; the others have just the
    // kind and the path.
    out.push_back(std::string(kinds[static_cast<int>(c.Kind)]) + " " + c.Path +
                  (c.OldPath.empty() ? "" : " from " + c.OldPath));
  }
  return out;
}

// IDs tell a move from a deletion plus an addition: 4 goes from b.txt to c.txt, while 3 disappears
// and 7 is new. Folder 5 moves with p.jpg inside, and the file gets no line of its own although
// its path changed too. The expected lines stand in order of path, not of kind.
TEST(TreeCompare, EditedAddedDeletedRenamedAndAFolderMoved) {
  FakeSide before({entry("docs", true, 0, 1), entry("docs/a.txt", false, 10, 2),
                   entry("docs/old.txt", false, 5, 3), entry("docs/b.txt", false, 7, 4),
                   entry("photos", true, 0, 5), entry("photos/p.jpg", false, 99, 6)});
  FakeSide after({entry("docs", true, 0, 1), entry("docs/a.txt", false, 11, 2),
                  entry("docs/c.txt", false, 7, 4), entry("docs/new.txt", false, 3, 7),
                  entry("archive", true, 0, 8), entry("archive/photos", true, 0, 5),
                  entry("archive/photos/p.jpg", false, 99, 6)});
  const commands::TreeComparisonResult result = compareFolderTrees(before.lister(), after.lister());
  EXPECT_EQ(described(result.Diff), (Lines{"added archive", "moved archive/photos from photos",
                                           "changed docs/a.txt", "moved docs/c.txt from docs/b.txt",
                                           "added docs/new.txt", "deleted docs/old.txt"}));
  EXPECT_TRUE(result.Unreadable.empty());
}

TEST(TreeCompare, AFolderOneSideCannotListIsLeftOutAndNamed) {
  // "locked" holds the same file on both sides, so what is tested is the failed listing alone:
  // taken for an empty folder, it would make locked/x look deleted.
  FakeSide before({entry("locked", true, 0, 1), entry("locked/x", false, 1, 2),
                   entry("open", true, 0, 3), entry("open/y", false, 1, 4)});
  FakeSide after({entry("locked", true, 0, 1), entry("locked/x", false, 1, 2),
                  entry("open", true, 0, 3), entry("open/y", false, 2, 4)});
  after.broken.insert("locked");
  const commands::TreeComparisonResult result = compareFolderTrees(before.lister(), after.lister());
  // The walk goes on past the failure and still finds the edit in "open".
  EXPECT_EQ(described(result.Diff), (Lines{"changed open/y"}));
  ASSERT_EQ(result.Unreadable.size(), 1u);
  EXPECT_EQ(result.Unreadable[0].first, "locked");
}

TEST(TreeCompare, LinksAndOnlineOnlyFoldersAreNeverLookedInto) {
  // "cloud" is an ordinary folder entry that is also named as online-only, and it has a listing to
  // give, so looking into it would work and be noted.
  const std::vector<TreeEntry> tree{entry("cloud", true, 0, 1), entry("real", true, 0, 2)};
  FakeSide before(tree, {"junction"}, {"cloud"});
  FakeSide after(tree, {"junction"}, {"cloud"});
  const commands::TreeComparisonResult result = compareFolderTrees(before.lister(), after.lister());
  EXPECT_TRUE(result.Diff.Entries.empty());
  // What was asked shows more than the empty result does, because identical trees would give no
  // changes even if they were looked into.
  EXPECT_EQ(before.asked, (Lines{"", "real"}));
  EXPECT_EQ(after.asked, (Lines{"", "real"}));
}

using TreeCompareOnDisk = testsupport::TempDir;

std::filesystem::path fsPath(const std::string& utf8) {
  // Built from UTF-8 explicitly, so the path does not depend on the system's code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
// Fixed once for both sides, since two separate readings of the clock would differ.
const std::filesystem::file_time_type kWritten =
    std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);

// Two real trees: separate copies, whose files have IDs of their own.
TEST_F(TreeCompareOnDisk, TwoFoldersListedAsTheyAre) {
  const std::string sep(1, platform::pathSeparator());
  for (const char* side : {"before", "after"}) {
    ASSERT_TRUE(platform::makeDirs(at(side) + sep + "sub"));
    ASSERT_TRUE(platform::writeFile(at(side) + sep + "same.txt", "same"));
    // Written at the same time too, as an unchanged file is.
    std::filesystem::last_write_time(fsPath(at(side) + sep + "same.txt"), kWritten);
  }
  // gone.txt and new.txt have equal content but lie in separate files with their own IDs, so they
  // must come out as a deletion and an addition, not a move.
  ASSERT_TRUE(platform::writeFile(at("before") + sep + "sub" + sep + "gone.txt", "x"));
  // 5 bytes here against 10 on the other side, so the edit shows even if both files get the same
  // write time.
  ASSERT_TRUE(platform::writeFile(at("before") + sep + "edited.txt", "short"));
  ASSERT_TRUE(platform::writeFile(at("after") + sep + "edited.txt", "longer now"));
  ASSERT_TRUE(platform::writeFile(at("after") + sep + "sub" + sep + "new.txt", "x"));

  Result<platform::TreeLister> before = platform::listNow(at("before"));
  Result<platform::TreeLister> after = platform::listNow(at("after"));
  // Checked before the results are dereferenced below.
  ASSERT_TRUE(before && after);
  auto side = [](const platform::TreeLister& lister) -> ListFolder {
    // Refers to the lister inside `before` or `after`, so both must live until the comparison is
    // done.
    return [&lister](const std::string& relative) { return lister.list(relative); };
  };
  const commands::TreeComparisonResult result = compareFolderTrees(side(*before), side(*after));
  // same.txt is absent although its two copies have different IDs: equal size and time at the same
  // path make it unchanged.
  EXPECT_EQ(described(result.Diff),
            (Lines{"changed edited.txt", "deleted sub/gone.txt", "added sub/new.txt"}));
  EXPECT_TRUE(result.Unreadable.empty());
}

}  // namespace

// Listing a folder's tree one folder at a time, with file IDs, never through
// a link: in a copy, and as the folder is now.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/fs.h"
#include "platform/snapfiles.h"
#include "test_support.h"

namespace {

using TreeListing = testsupport::TempDir;

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::map<std::string, TreeEntry> byPath(const platform::FolderListing& listing) {
  std::map<std::string, TreeEntry> out;
  for (const TreeEntry& e : listing.Entries) out.emplace(e.Path, e);
  return out;
}

TEST_F(TreeListing, FilesFoldersIdsAndNoLink) {
  const std::string sep(1, platform::pathSeparator());
  const std::string top = at("top");
  bool linked = false;
  ASSERT_TRUE(
      testsupport::makeListingTree(top, {"sub"}, {{"a.txt", "12345"}, {"sub/b.txt", "x"}}, linked));

  for (bool inCopy : {false, true}) {
    SCOPED_TRACE(inCopy ? "in a copy" : "now");
    Result<platform::TreeLister> lister =
        inCopy ? platform::listInCopy(dir_, {"top"}) : platform::listNow(top);
    ASSERT_TRUE(lister) << lister.error().message();
    Result<platform::FolderListing> root = lister->list("");
    ASSERT_TRUE(root) << root.error().message();
    std::map<std::string, TreeEntry> entries = byPath(*root);
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_TRUE(entries.contains("a.txt") && entries.contains("sub"));
    EXPECT_FALSE(entries["a.txt"].Folder);
    EXPECT_EQ(entries["a.txt"].Size, 5u);
    EXPECT_FALSE(entries["a.txt"].LastWrite.isZero());
    EXPECT_TRUE(entries["sub"].Folder);
    ASSERT_TRUE(entries["a.txt"].Id && entries["sub"].Id);
    EXPECT_NE(*entries["a.txt"].Id, *entries["sub"].Id);
    EXPECT_EQ(root->Links, linked ? std::vector<std::string>{"link"} : std::vector<std::string>{});
    EXPECT_TRUE(root->Unreadable.empty());

    Result<platform::FolderListing> sub = lister->list("sub");
    ASSERT_TRUE(sub) << sub.error().message();
    ASSERT_EQ(sub->Entries.size(), 1u);
    EXPECT_EQ(sub->Entries[0].Path, "sub/b.txt");
    EXPECT_EQ(sub->Entries[0].Size, 1u);
    if (linked) {
      EXPECT_FALSE(lister->list("link")) << "a link was followed";
    }
    EXPECT_FALSE(lister->list("gone"));
  }

  // A file keeps its ID when it is renamed into another folder.
  Result<platform::TreeLister> before = platform::listNow(top);
  ASSERT_TRUE(before);
  const std::optional<FileId> id = byPath(*before->list(""))["a.txt"].Id;
  std::filesystem::rename(fsPath(top + sep + "a.txt"), fsPath(top + sep + "sub" + sep + "c.txt"));
  std::map<std::string, TreeEntry> moved = byPath(*before->list("sub"));
  ASSERT_TRUE(moved.contains("sub/c.txt"));
  EXPECT_EQ(moved["sub/c.txt"].Id, id);
}

}  // namespace

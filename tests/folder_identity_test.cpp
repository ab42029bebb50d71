// A folder's own identity, read without listing it, as find reads it: in a
// copy and as the folder is now, never through a link.
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "platform/snapfiles.h"
#include "test_support.h"

namespace {

using FolderIdentity = testsupport::TempDir;

TEST_F(FolderIdentity, IdAndLastWriteOfTheFolderItself) {
  const std::string sep(1, platform::pathSeparator());
  const std::string top = at("top");
  bool linked = false;
  ASSERT_TRUE(testsupport::makeListingTree(top, {"sub/deep"}, {{"sub/a.txt", "12345"}}, linked));

  for (bool inCopy : {false, true}) {
    SCOPED_TRACE(inCopy ? "in a copy" : "now");
    Result<platform::TreeLister> lister =
        inCopy ? platform::listInCopy(dir_, {"top"}) : platform::listNow(top);
    ASSERT_TRUE(lister) << lister.error().message();
    struct Case {
      std::string relative, path;
    };
    const Case cases[] = {
        {"", top}, {"sub", top + sep + "sub"}, {"sub/deep", top + sep + "sub" + sep + "deep"}};
    std::vector<FileId> ids;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.relative);
      Result<platform::FolderIdentity> identity = lister->identify(c.relative);
      ASSERT_TRUE(identity) << identity.error().message();
      ASSERT_TRUE(identity->Id);
      Result<platform::FileFacts> facts = platform::factsNow(c.path);
      ASSERT_TRUE(facts && facts->Folder);
      EXPECT_EQ(identity->LastWrite, facts->LastWrite);
      // The same folder read again is the same; no two folders share an ID.
      Result<platform::FolderIdentity> again = lister->identify(c.relative);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Id, identity->Id);
      for (const FileId& other : ids) EXPECT_NE(other, *identity->Id);
      ids.push_back(*identity->Id);
    }
    if (linked) {
      EXPECT_FALSE(lister->identify("link")) << "a link was followed";
    }
    EXPECT_FALSE(lister->identify("gone"));
    EXPECT_FALSE(lister->identify("sub/a.txt"));
  }
}

}  // namespace

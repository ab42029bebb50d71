// The stand-in's copies give each folder the identity the live folder had
// when the copy was made, as a real shadow copy does: an unchanged folder is
// the same in two copies, one with an entry made since is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>

#include "platform/fs.h"
#include "platform/snapfiles.h"
#include "sim/simcopies.h"
#include "test_support.h"

namespace {

using CopyIdentity = testsupport::TempProgramData;

// Sets a folder's times well in the past, so that an entry made in it now
// changes its last-write time whatever the clock's grain.
void backdate(const std::string& path) {
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << path;
}

std::map<std::string, platform::FolderIdentity> identities(const std::string& device) {
  std::map<std::string, platform::FolderIdentity> out;
  Result<platform::TreeLister> lister = platform::listInCopy(device, {});
  EXPECT_TRUE(lister);
  if (!lister) return out;
  for (const char* folder : {"", "docs", "docs/deep", "other"}) {
    Result<platform::FolderIdentity> identity = lister->identify(folder);
    EXPECT_TRUE(identity && identity->Id) << folder;
    if (identity) out[folder] = *identity;
  }
  return out;
}

TEST_F(CopyIdentity, AFolderIsTheSameInTwoCopiesUntilAnEntryInItChanges) {
  const std::string live = root_ + "/live";
  ASSERT_TRUE(platform::makeDirs(live + "/docs/deep"));
  ASSERT_TRUE(platform::makeDirs(live + "/other"));
  ASSERT_TRUE(platform::writeFile(live + "/docs/deep/b.txt", "x"));
  for (const char* folder : {"", "/docs", "/docs/deep", "/other"}) backdate(live + folder);

  Result<std::string> first = sim::keepTree(live, "{FIRST}");
  Result<std::string> second = sim::keepTree(live, "{SECOND}");
  ASSERT_TRUE(first && second);
  auto one = identities(*first), two = identities(*second);
  Result<platform::TreeLister> now = platform::listNow(live);
  ASSERT_TRUE(now);
  for (const char* folder : {"", "docs", "docs/deep", "other"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(one[folder].Id, two[folder].Id);
    EXPECT_EQ(one[folder].LastWrite, two[folder].LastWrite);
    // The live folder's own ID, not the copy's.
    Result<platform::FolderIdentity> live = now->identify(folder);
    ASSERT_TRUE(live);
    EXPECT_EQ(one[folder].Id, live->Id);
  }

  // A file made two levels down changes that folder only.
  ASSERT_TRUE(platform::writeFile(live + "/docs/deep/c.txt", "y"));
  Result<std::string> third = sim::keepTree(live, "{THIRD}");
  ASSERT_TRUE(third);
  auto three = identities(*third);
  EXPECT_EQ(three["docs/deep"].Id, one["docs/deep"].Id);
  EXPECT_NE(three["docs/deep"].LastWrite, one["docs/deep"].LastWrite);
  for (const char* folder : {"", "docs", "other"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(three[folder].LastWrite, one[folder].LastWrite);
  }
}

}  // namespace

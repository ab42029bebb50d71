// The stand-in's copies keep the file IDs a real shadow copy keeps: each
// entry's live inode, so that a rename between a copy and now, or between
// two copies, is matched by ID.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/tree_compare.h"
#include "platform/fs.h"
#include "platform/snapfiles.h"
#include "sim/simcopies.h"
#include "sim/simmachine.h"
#include "test_support.h"

namespace {

using SimIds = testsupport::TempProgramData;

std::vector<std::string> described(const TreeDiff& diff) {
  static const char* const kinds[] = {"changed", "added", "deleted", "moved"};
  std::vector<std::string> out;
  for (const TreeChange& c : diff.Entries) {
    out.push_back(std::string(kinds[static_cast<int>(c.Kind)]) + " " + c.Path +
                  (c.OldPath.empty() ? "" : " from " + c.OldPath));
  }
  return out;
}

TEST_F(SimIds, ACopyListsTheLiveIdsItWasMadeWith) {
  const std::string live = root_ + "/live";
  ASSERT_TRUE(platform::makeDirs(live + "/docs/deep"));
  ASSERT_TRUE(platform::writeFile(live + "/docs/a.txt", "12345"));
  ASSERT_TRUE(platform::writeFile(live + "/docs/deep/b.txt", "x"));
  Result<std::string> device = sim::keepTree(live, "{COPY}");
  ASSERT_TRUE(device) << device.error().message();

  // Renamed, and its folder moved, after the copy was made.
  std::filesystem::rename(live + "/docs/a.txt", live + "/docs/renamed.txt");
  std::filesystem::rename(live + "/docs/deep", live + "/moved");

  Result<platform::TreeLister> copy = platform::listInCopy(*device, {"docs"});
  Result<platform::TreeLister> now = platform::listNow(live + "/docs");
  ASSERT_TRUE(copy && now);
  auto side = [](const platform::TreeLister& lister) -> commands::ListFolder {
    return [&lister](const std::string& relative) { return lister.list(relative); };
  };
  EXPECT_EQ(described(commands::compareFolderTrees(side(*copy), side(*now)).Diff),
            (std::vector<std::string>{"deleted deep", "deleted deep/b.txt",
                                      "moved renamed.txt from a.txt"}));
  // The folder moved out of the compared one: from the drive's top, a move.
  Result<platform::TreeLister> wholeCopy = platform::listInCopy(*device, {});
  Result<platform::TreeLister> wholeNow = platform::listNow(live);
  ASSERT_TRUE(wholeCopy && wholeNow);
  EXPECT_EQ(described(commands::compareFolderTrees(side(*wholeCopy), side(*wholeNow)).Diff),
            (std::vector<std::string>{"moved docs/renamed.txt from docs/a.txt",
                                      "moved moved from docs/deep"}));

  // A folder of the copy that cannot be listed is said so, and named.
  ASSERT_TRUE(platform::writeFile(sim::machinePath(), "Fail\tCall=ListCopy\tArg=/docs/deep\n"));
  Result<platform::TreeLister> failing = platform::listInCopy(*device, {"docs"});
  ASSERT_TRUE(failing);
  EXPECT_TRUE(failing->list(""));
  Result<platform::FolderListing> deep = failing->list("deep");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("/docs/deep"), std::string::npos) << deep.error().message();

  sim::dropTree(*device);
  EXPECT_FALSE(std::filesystem::exists(*device + ".ids"));
}

}  // namespace

// What a restore decides about each entry of a copy and about its target:
// how a file is opened, whether its access list goes with it, what room it
// needs, which names it makes. Both builds hold these; only Windows has the
// file systems that meet them (deduplication, cloud files, FAT).
#include "platform/restore_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

// Holds the restore's decisions to tables of plain values, with no file system involved:
// attributes and reparse tag give the way an entry is opened, the source's access list and the
// target's abilities give the list a file is made with, and sizes and names are checked directly.
// The rows fix precedence as well as single answers, so reordering the checks inside howToOpen or
// accessFor can fail a row that combines two conditions.
TEST(RestoreRules, HowEachEntryOfACopyIsOpened) {
  const uint32_t file = 0x20 /* archive */, folder = attr::kDirectory;
  const uint32_t reparse = attr::kReparsePoint;
  struct Case {
    const char* name;
    // The tag counts only beside the reparse flag, so rows without that flag pass 0.
    uint32_t attributes, tag;
    SourceOpen want;
  } cases[] = {
      {"a plain file", file, 0, SourceOpen::Plain},
      {"a plain folder", folder, 0, SourceOpen::Plain},
      {"a symbolic link", file | reparse, tag::kSymlink, SourceOpen::Link},
      {"a junction", folder | reparse, tag::kMountPoint, SourceOpen::Link},
      {"a deduplicated file: its filter gives the data", file | reparse, tag::kDedup,
       SourceOpen::Through},
      {"a compressed system file (WOF)", file | reparse, tag::kWof, SourceOpen::Through},
      {"an unknown reparse point that is no name", file | reparse, 0x8000001B, SourceOpen::Through},
      {"a cloud file whose data is local", file | reparse, tag::kCloud, SourceOpen::AsIs},
      {"a cloud file of another provider, local", file | reparse, 0x9000301A, SourceOpen::AsIs},
      {"a cloud file recalled on data access", file | reparse | attr::kRecallOnDataAccess,
       tag::kCloud, SourceOpen::OnlineOnly},
      {"a cloud file recalled on open", file | reparse | attr::kRecallOnOpen, tag::kCloud,
       SourceOpen::OnlineOnly},
      {"an offline file", file | attr::kOffline, 0, SourceOpen::OnlineOnly},
      {"a cloud folder whose contents are online", folder | reparse | attr::kRecallOnOpen,
       tag::kCloud, SourceOpen::OnlineOnly},
      {"a cloud folder whose contents are local", folder | reparse, tag::kCloud, SourceOpen::AsIs},
      {"an offline folder is listed", folder | attr::kOffline, 0, SourceOpen::Plain},
      {"a link is a link even when marked online-only", file | reparse | attr::kRecallOnOpen,
       tag::kSymlink, SourceOpen::Link},
  };
  // Link must be settled before the recall flags, or the last row would come out as OnlineOnly.
  // The offline flag makes a file OnlineOnly but leaves a folder Plain, while recall on open holds
  // back a cloud folder too.
  for (const Case& c : cases) {
    EXPECT_EQ(howToOpen(c.attributes, c.tag), c.want) << c.name;
  }
}

TEST(RestoreRules, WhichAccessListARestoredFileIsMadeWith) {
  struct Case {
    const char* name;
    // In order: whether there is a list, whether it is protected from inheritance, and how many
    // entries are its own. Protection outranks the count, so {true, true, 2} gives Protected and
    // not Explicit.
    SourceAccess source;
    // When false, a source with protection or entries of its own gives Lost; one with neither
    // still gives Inherit, since nothing particular to it goes missing.
    bool targetKeepsAcls;
    AccessKept want;
  } cases[] = {
      {"inherited entries only", {true, false, 0}, true, AccessKept::Inherit},
      {"no list at all", {false, false, 0}, true, AccessKept::Inherit},
      {"made private on purpose", {true, true, 2}, true, AccessKept::Protected},
      {"protected, even with no entry of its own", {true, true, 0}, true, AccessKept::Protected},
      {"a deny entry of its own", {true, false, 1}, true, AccessKept::Explicit},
      {"private, onto FAT", {true, true, 2}, false, AccessKept::Lost},
      {"entries of its own, onto FAT", {true, false, 1}, false, AccessKept::Lost},
      {"nothing of its own, onto FAT", {true, false, 0}, false, AccessKept::Inherit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accessFor(c.source, c.targetKeepsAcls), c.want) << c.name;
  }
}

TEST(RestoreRules, RoomAndNames) {
  EXPECT_EQ(roomNeeded(9, false), 9u);
  // The flag adds a fixed 4 GiB on top of the size. The shift is done in 64 bits because 4 << 30
  // does not fit a 32-bit int.
  EXPECT_EQ(roomNeeded(9, true), 9u + (uint64_t{4} << 30));
  for (const char* name : {"report.txt", "Documents", ".profile", "日本語.txt"}) {
    EXPECT_TRUE(isPlainName(name)) << name;
  }
  // A colon would name a stream of a file, a separator would lead into another folder, and the
  // dots stand for folders themselves. A leading dot alone is no reason to refuse, as .profile
  // above shows.
  for (const char* name : {"", ".", "..", "a.txt:s", "a.txt::$DATA", "sub\\a.txt", "sub/a.txt"}) {
    EXPECT_FALSE(isPlainName(name)) << name;
  }
}

}  // namespace

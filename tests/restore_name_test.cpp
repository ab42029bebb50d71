// The names that restored files get: beside the original with the copy's
// time, or under their own name in another folder; never past Windows' 255
// UTF-16 units.
#include <gtest/gtest.h>

#include <string>

#include "commands/file_copies.h"
#include "commands/folder_restore.h"
#include "core/text.h"
#include "platform/snapfiles.h"

namespace {

using commands::restoredName;

TEST(RestoredName, StampNumberAndExtension) {
  struct Case {
    std::string original, stamp;
    int n;
    std::string want;
  } cases[] = {
      {"report.docx", "2026-12-14 15.00", 1, "report (2026-12-14 15.00).docx"},
      {"report.docx", "2026-12-14 15.00", 2, "report (2026-12-14 15.00) 2.docx"},
      {"report.docx", "", 1, "report.docx"},
      {"report.docx", "", 3, "report 3.docx"},
      {"archive.tar.gz", "", 2, "archive.tar 2.gz"},
      {".profile", "", 2, ".profile 2"},  // a leading dot starts no extension
      {"README", "2026-12-14 15.00", 1, "README (2026-12-14 15.00)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restoredName(c.original, c.stamp, c.n), c.want) << c.original << " " << c.n;
  }
}

TEST(RestoredName, ShortensTheStemToFitWindowsLimit) {
  // 250 units of stem: the stamp and number must still fit, the extension stays.
  const std::string ascii(250, 'a');
  std::string name = restoredName(ascii + ".txt", "2026-12-14 15.00", 12);
  EXPECT_EQ(toUtf16(name).size(), 255u);
  EXPECT_TRUE(name.ends_with("a (2026-12-14 15.00) 12.txt")) << name;
  // Letters outside the BMP are two units each, and are never cut in half.
  std::string wide;
  for (int i = 0; i < 125; ++i) wide += "\xF0\x9F\x93\x84";  // U+1F4C4, 2 units, 4 bytes
  name = restoredName(wide + ".txt", "2026-12-14 15.00", 1);
  EXPECT_LE(toUtf16(name).size(), 255u);
  EXPECT_EQ((name.size() - std::string(" (2026-12-14 15.00).txt").size()) % 4, 0u) << name;
  EXPECT_TRUE(name.ends_with(" (2026-12-14 15.00).txt"));
}

// Letters of two and three UTF-8 bytes are one unit each: the name is cut to
// exactly what fits, not to what its bytes would allow.
TEST(RestoredName, CutsByUnitsNotBytes) {
  const std::string tail = " (2026-12-14 15.00).txt";
  for (const std::string letter : {"\xC3\xA9", "\xE6\x97\xA5", "\xE6\x9C\xAC"}) {
    std::string stem;
    for (int i = 0; i < 250; ++i) stem += letter;
    const std::string name = restoredName(stem + ".txt", "2026-12-14 15.00", 1);
    EXPECT_EQ(toUtf16(name).size(), 255u) << letter;
    EXPECT_EQ(name, stem.substr(0, (255 - tail.size()) * letter.size()) + tail);
  }
}

// A name whose extension alone passes the limit keeps its stem's first
// letter and the suffix that tells it apart; the extension gives way. A
// folder's name is cut like a stem.
TEST(RestoredName, LongExtensionsAndFolderNamesFit) {
  const std::string longExtension = "a." + std::string(248, 'x');
  std::string name = restoredName(longExtension, "2026-12-14 15.00", 2);
  EXPECT_EQ(toUtf16(name).size(), 255u);
  EXPECT_TRUE(name.starts_with("a (2026-12-14 15.00) 2.xxx")) << name;
  name = restoredName(longExtension, "", 1);
  EXPECT_EQ(name, longExtension) << "it fits as it is";

  const std::string folder(250, 'd');
  name = commands::restoredFolderName(folder, "2026-12-14 15.00", 3);
  EXPECT_EQ(toUtf16(name).size(), 255u);
  EXPECT_EQ(name, std::string(234, 'd') + " (2026-12-14 15.00) 3");
  EXPECT_EQ(commands::restoredFolderName("Documents", "2026-12-14 15.00", 1),
            "Documents (2026-12-14 15.00)");
}

// What a drive without named streams or access lists (FAT32, exFAT) left
// behind is named on the restore's line.
TEST(RestoredName, WhatWasLeftBehindIsNamed) {
  platform::LeftBehind left;
  EXPECT_EQ(commands::leftBehindText(left, "E:\\Out"), "");
  left.Streams = {"Zone.Identifier"};
  EXPECT_EQ(commands::leftBehindText(left, "E:\\Out"),
            "; its named stream Zone.Identifier was left behind: the drive of E:\\Out keeps none");
  left.Streams.push_back("note");
  left.AccessList = true;
  EXPECT_EQ(commands::leftBehindText(left, "E:\\Out"),
            "; its named streams Zone.Identifier, note were left behind: the drive of E:\\Out "
            "keeps none; its own access list was not kept: the drive of E:\\Out keeps none, so "
            "whoever can open that drive can read it");
}

}  // namespace

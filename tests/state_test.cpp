#include "state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "task.h"
#include "test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class StateFiles : public testsupport::TempProgramData {
 protected:
  void makeDataDir() {
    ASSERT_TRUE(platform::makeDirs(dataDir()));
    auto found = verifyDataDir();
    ASSERT_TRUE(found && *found) << (found ? "missing" : found.error().message());
  }
  void put(std::string_view name, std::string_view text) {
    makeDataDir();
    ASSERT_TRUE(platform::writeFile(dataFile(name), text));
  }
  std::string get(std::string_view name) {
    auto r = platform::readFile(dataFile(name));
    return r ? *r : "<" + r.error().message() + ">";
  }
};

Time at(int64_t y, int mo, int d, int h, int mi, int s, int32_t offset) {
  return *Time::fromCivil({y, mo, d, h, mi, s}, offset);
}

TEST(StateJoinPath, CanonicalForms) {
  struct Case {
    std::string base, name;
    char sep;
    std::string want;
  } cases[] = {
      {"C:\\ProgramData", "Sorvane Snapshots", '\\', "C:\\ProgramData\\Sorvane Snapshots"},
      {"C:\\ProgramData\\", "Sorvane Snapshots", '\\', "C:\\ProgramData\\Sorvane Snapshots"},
      {"C:/ProgramData//", "a/b", '\\', "C:\\ProgramData\\a\\b"},
      {"C:\\ProgramData\\..\\Data\\.", "x", '\\', "C:\\Data\\x"},
      {"C:\\..\\..", "x", '\\', "C:\\x"},
      {"C:\\ProgramData", "..", '\\', "C:\\"},
      {"C:\\Daten\\Ä ö", "log.txt", '\\', "C:\\Daten\\Ä ö\\log.txt"},
      {"\\\\server\\share\\pd\\", "x", '\\', "\\\\server\\share\\pd\\x"},
      {"\\\\server\\share\\..", "x", '\\', "\\\\server\\share\\x"},
      {"rel\\..\\..", "x", '\\', "..\\x"},
      {"C:\\ProgramData", "", '\\', "C:\\ProgramData"},
      {"/var/lib", "Sorvane Snapshots", '/', "/var/lib/Sorvane Snapshots"},
      {"/tmp//pd/./", "x", '/', "/tmp/pd/x"},
      {"/tmp/a/../b/..", "x", '/', "/tmp/x"},
      {"/..", "x", '/', "/x"},
      // A bare root stays a root, not the start of a network share.
      {"\\", "Sorvane Snapshots", '\\', "\\Sorvane Snapshots"},
      {"/", "Sorvane Snapshots", '\\', "\\Sorvane Snapshots"},
      {"C:\\", "x", '\\', "C:\\x"},
      {"/", "Sorvane Snapshots", '/', "/Sorvane Snapshots"},
      // A backslash is an ordinary character in a POSIX name.
      {"/tmp/a\\b", "x", '/', "/tmp/a\\b/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.base, c.name, c.sep), c.want) << c.base << " + " << c.name;
  }
}

TEST_F(StateFiles, DataDirFollowsProgramData) {
  char sep = platform::pathSeparator();
  std::string withSep = root_ + sep;
  testsupport::setEnv("ProgramData", withSep.c_str());
  EXPECT_EQ(dataDir(), root_ + sep + "Sorvane Snapshots");
  EXPECT_EQ(dataFile("status.txt"), root_ + sep + "Sorvane Snapshots" + sep + "status.txt");
#ifdef _WIN32
  std::string fallback = "C:\\ProgramData\\Sorvane Snapshots";
#else
  std::string fallback = "/var/lib/Sorvane Snapshots";
#endif
  testsupport::setEnv("ProgramData", "");
  EXPECT_EQ(dataDir(), fallback);
  testsupport::setEnv("ProgramData", nullptr);
  EXPECT_EQ(dataDir(), fallback);
}

TEST_F(StateFiles, ReadKVLines) {
  struct Case {
    std::string text;
    KeyValues want;
  } cases[] = {
      {"", {}},
      {"# only\r\n  # keephours = 5\r\n\r\n", {}},
      {"Volume = D:\\\r\nKEEPHOURS=12\r\n", {{"volume", "D:\\"}, {"keephours", "12"}}},
      {"keepdays = 7 = 8\n=5\nvolume\n", {{"keepdays", "7 = 8"}, {"", "5"}}},
      {"volume = C:\\ # main drive", {{"volume", "C:\\ # main drive"}}},
      {"a = 1\na = 2\n", {{"a", "2"}}},
      {"a = 1\rb = 2\n", {{"a", "1\rb = 2"}}},
      {"\xEF\xBB\xBFvolume = D:\\\r\n", {{"\xEF\xBB\xBFvolume", "D:\\"}}},
      {"\t Key Ä = \t value with  blanks \t\r\n", {{"key ä", "value with  blanks"}}},
  };
  for (const auto& c : cases) {
    put("kv.txt", c.text);
    auto r = readKV(dataFile("kv.txt"));
    EXPECT_FALSE(r.error) << quote(c.text);
    EXPECT_EQ(r.value, c.want) << quote(c.text);
  }
}

TEST_F(StateFiles, ReadKVLineLimit) {
  // A line may hold 65,535 bytes before its line feed, a carriage return included.
  struct Case {
    std::string text;
    size_t valueSize;  // 0: the read fails
  } cases[] = {
      {"k=" + std::string(65533, 'v') + "\n", 65533},
      {"k=" + std::string(65532, 'v') + "\r\n", 65532},
      {"k=" + std::string(65533, 'v'), 65533},
      {"k=" + std::string(65534, 'v') + "\n", 0},
      {"k=" + std::string(65533, 'v') + "\r\n", 0},
      {"a=1\nk=" + std::string(65534, 'v'), 0},
  };
  for (const auto& c : cases) {
    put("kv.txt", c.text);
    auto r = readKV(dataFile("kv.txt"));
    EXPECT_EQ(!r.error, c.valueSize != 0) << c.text.size();
    if (c.valueSize != 0) {
      EXPECT_EQ(r.value["k"], std::string(c.valueSize, 'v'));
    }
  }
}

TEST_F(StateFiles, ReadKVMissingFile) {
  auto r = readKV(dataFile("none.txt"));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(isNotExist(*r.error));
  EXPECT_NE(r.error->message().find("none.txt"), std::string::npos);
}

TEST_F(StateFiles, WriteKVByteOrderAndHeader) {
  makeDataDir();
  std::string path = dataFile("kv.txt");
  ASSERT_TRUE(writeKV(path, {}, ""));
  EXPECT_EQ(get("kv.txt"), "");
  ASSERT_TRUE(writeKV(path, {{"b", "2"}, {"a", "1"}}, ""));
  EXPECT_EQ(get("kv.txt"), "a = 1\r\nb = 2\r\n");
  ASSERT_TRUE(writeKV(path, {{"a", " x "}, {"B", "y\nz"}, {"\xC3\xA4", "u"}}, "# head\r\n"));
  EXPECT_EQ(get("kv.txt"), "# head\r\nB = y\nz\r\na =  x \r\n\xC3\xA4 = u\r\n");
  EXPECT_FALSE(platform::fileSize(path + ".tmp"));
  auto back = readKV(path);
  EXPECT_EQ(back.value, (KeyValues{{"b", "y"}, {"a", "x"}, {"\xC3\xA4", "u"}}));
}

TEST_F(StateFiles, WriteKVWithoutDirectoryFails) {
  auto r = writeKV(dataFile("kv.txt"), {{"a", "1"}}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
}

const std::string kMustLookLike = "volume must look like C:\\ or \\\\?\\Volume{...}\\, not ";

TEST(StateSettings, Validate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string sumTail =
      "; keep it under 56, since Windows holds at most 64 snapshots per drive and deletes the "
      "oldest -- possibly a restore point -- when full";
  const std::string bounds = "keephours must be at least 1 and keepdays at least 0";
  struct Case {
    std::string volume;
    int64_t hours, days;
    std::string want;
  } cases[] = {
      {"C:\\", 36, 14, ""},
      {"D:\\", 1, 0, ""},
      {"\\\\?\\Volume{3f1c8d52-6a0e-4b7d-9e21-5c4a7b80d1e6}\\", 1, 0, ""},
      {"1:\\", 36, 20, "%s\"1:\\\\\""},
      {"d:\\", 36, 20, "%s\"d:\\\\\""},
      {"C:\\", 36, 21, "keephours + keepdays is 57" + sumTail},
      {"C:\\", kMax, 1, "keephours + keepdays is 9223372036854775808" + sumTail},
      {"C:\\", kMax, kMax, "keephours + keepdays is 18446744073709551614" + sumTail},
      {"C:\\", 57, 0, "keephours + keepdays is 57" + sumTail},
      {"C:\\", 0, 0, bounds},
      {"C:\\", 1, -1, bounds},
      {"C:\\", std::numeric_limits<int64_t>::min(), kMax, bounds},
      {"C:", 36, 14, "%s\"C:\""},
      {"", 0, -5, "%s\"\""},
      {"\xC3\x84:\\", 36, 14, "%s\"\xC3\x84:\\\\\""},
      {"C:/", 36, 14, "%s\"C:/\""},
  };
  for (const auto& c : cases) {
    Settings s{{{c.volume, "", 0}}, c.hours, c.days};
    auto r = s.validate();
    std::string want = c.want;
    if (want.starts_with("%s")) want = kMustLookLike + want.substr(2);
    EXPECT_EQ(r ? std::string() : r.error().message(), want) << c.volume << c.hours;
    if (!r) {
      EXPECT_EQ(r.error().inner(), nullptr);
    }
  }
}

TEST_F(StateFiles, LoadSettings) {
  const std::string header =
      "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n";
  const std::string vC = "\\\\?\\Volume{3f1c8d52-6a0e-4b7d-9e21-5c4a7b80d1e6}\\";
  const std::string vD = "\\\\?\\Volume{0d5e2c41-9b7a-4f38-8c16-2e9f4a7b3c58}\\";
  struct Case {
    std::string text;
    std::string volumes, ids, maxima;  // the drives' fields, ";" between them
    int64_t hours = 36, days = 14;
    std::string err;
  } cases[] = {
      {"", "C:\\", "", "0", 36, 14, ""},
      {header, "C:\\", "", "0", 36, 14, ""},
      {"volume = D:\\\r\n", "D:\\", "", "0", 36, 14, ""},
      {"volume = d:\\\r\n", "D:\\", "", "0", 36, 14, ""},
      {"KeepHours = +12\r\nkeepdays = 0\n", "C:\\", "", "0", 12, 0, ""},
      {"volume = X:\\\nkeephours = 12.0\nkeepdays = x\n", "X:\\", "", "0", 36, 14,
       "settings.txt: keephours \"12.0\""},
      {"keephours = twelve\n", "C:\\", "", "0", 36, 14, "settings.txt: keephours \"twelve\""},
      {"keephours =\n", "C:\\", "", "0", 36, 14, "settings.txt: keephours \"\""},
      {"keephours = 5\nkeepdays = 1e3\n", "C:\\", "", "0", 5, 14, "settings.txt: keepdays \"1e3\""},
      {"keephours = 0\n", "C:\\", "", "0", 0, 14,
       "keephours must be at least 1 and keepdays at least 0"},
      {"volume = C:\nkeephours = x\n", "C:\\", "", "0", 36, 14, "settings.txt: keephours \"x\""},
      {"volume = C\\\n", "C\\", "", "0", 36, 14, kMustLookLike + "\"C\\\\\""},
      {"volume =\n", "", "", "0", 36, 14, kMustLookLike + "\"\""},
      {"maxspace = -1\n", "C:\\", "", "0", 36, 14, ""},
      {"maxspace = 1e9\n", "C:\\", "", "0", 36, 14, ""},
      {"maxspace = 99999999999999999999\n", "C:\\", "", "18446744073709551615", 36, 14, ""},
      {"maxspace = 1073741824\nother = 1\n", "C:\\", "", "1073741824", 36, 14, ""},
      // Several drives, each with its volume and maximum.
      {"volume = C:\\;D:\\\nvolume_id = " + vC + ";" + vD + "\nmaxspace = 5;7\n", "C:\\;D:\\",
       vC + ";" + vD, "5;7", 36, 14, ""},
      {"volume = C:\\;D:\\\nmaxspace = 5\n", "C:\\;D:\\", ";", "5;0", 36, 14, ""},
      {"volume = C:\\\nvolume_id = " + vC + "\n", "C:\\", vC, "0", 36, 14, ""},
      {"volume = C:\\;D:\\\nvolume_id = " + vC + "\n", "C:\\;D:\\", ";", "0;0", 36, 14,
       "settings.txt: volume_id names 1 volumes for 2 drives"},
      {"volume = C:\\;c:\\\n", "C:\\;C:\\", ";", "0;0", 36, 14, "drive C: is named twice"},
      {"volume = C:\\\nvolume_id = D:\\\n", "C:\\", "D:\\", "0", 36, 14,
       "volume_id must look like \\\\?\\Volume{...}\\, not \"D:\\\\\""},
  };
  for (const auto& c : cases) {
    put("settings.txt", c.text);
    auto r = loadSettings();
    EXPECT_EQ(r.error ? r.error->message() : std::string(), c.err) << c.text;
    std::vector<std::string> volumes, ids, maxima;
    for (const ProtectedDrive& d : r.value.Drives) {
      volumes.push_back(d.Volume);
      ids.push_back(d.VolumeID);
      maxima.push_back(std::to_string(d.MaxSpace));
    }
    EXPECT_EQ(joinList(volumes, ";"), c.volumes) << c.text;
    EXPECT_EQ(joinList(ids, ";"), c.ids) << c.text;
    EXPECT_EQ(joinList(maxima, ";"), c.maxima) << c.text;
    EXPECT_EQ(r.value.KeepHours, c.hours) << c.text;
    EXPECT_EQ(r.value.KeepDays, c.days) << c.text;
  }
}

TEST_F(StateFiles, LoadSettingsWithoutFileOrDirectory) {
  ASSERT_TRUE(verifyDataDir());  // no data directory at all
  auto r = loadSettings();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value.Drives.front().Volume, "C:\\");
  makeDataDir();
  r = loadSettings();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value.KeepHours, 36);
}

TEST_F(StateFiles, SaveSettings) {
  makeDataDir();
  ASSERT_TRUE(saveSettings(Settings{}));
  EXPECT_EQ(get("settings.txt"),
            "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n"
            "keepdays = 14\r\nkeephours = 36\r\nmaxspace = 0\r\nvolume = C:\\\r\n");
  Settings s{{{"E:\\", "", UINT64_MAX}}, -3, 7};
  ASSERT_TRUE(saveSettings(s));
  auto back = loadSettings();
  EXPECT_EQ(back.value.KeepHours, -3);
  EXPECT_EQ(back.value.Drives.front().MaxSpace, UINT64_MAX);
  EXPECT_EQ(back.value.Drives.front().Volume, "E:\\");
  // settings.txt keeps the form 0.1.1 reads, the first drive alone;
  // drives.txt the whole list, the volumes and maxima paired by place.
  const std::string vC = "\\\\?\\Volume{3f1c8d52-6a0e-4b7d-9e21-5c4a7b80d1e6}\\";
  const std::string vD = "\\\\?\\Volume{0d5e2c41-9b7a-4f38-8c16-2e9f4a7b3c58}\\";
  ASSERT_TRUE(saveSettings(Settings{{{"C:\\", vC, 5}, {"D:\\", vD, 7}}, 36, 14}));
  EXPECT_EQ(get("settings.txt"),
            "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n"
            "keepdays = 14\r\nkeephours = 36\r\nmaxspace = 5\r\nvolume = C:\\\r\n");
  const std::string drives = get("drives.txt");
  EXPECT_NE(drives.find("\r\nmaxspace = 5;7\r\nvolume = C:\\;D:\\\r\nvolume_id = " + vC + ";" + vD +
                        "\r\n"),
            std::string::npos)
      << drives;
  back = loadSettings();
  ASSERT_FALSE(back.error);
  ASSERT_EQ(back.value.Drives.size(), 2u);
  EXPECT_EQ(back.value.Drives[0].VolumeID, vC);
  EXPECT_EQ(back.value.Drives[1].VolumeID, vD);
  EXPECT_EQ(back.value.Drives[1].MaxSpace, 7u);
}

// What 0.1.1 (or a hand) may leave in settings.txt beside this version's
// drives.txt of C: and D:, and what the two come to.
TEST_F(StateFiles, SettingsReconciledWithTheDriveList) {
  const std::string vC = "\\\\?\\Volume{3f1c8d52-6a0e-4b7d-9e21-5c4a7b80d1e6}\\";
  const std::string vD = "\\\\?\\Volume{0d5e2c41-9b7a-4f38-8c16-2e9f4a7b3c58}\\";
  struct Case {
    std::string name, settings;
    std::vector<std::string> drives;  // "letter@volume#max"
    bool said;
  } cases[] = {
      {"the same first drive, its maximum changed by 0.1.1's install",
       "volume = C:\\\nkeephours = 12\nmaxspace = 9\n",
       {"C:\\@" + vC + "#9", "D:\\@" + vD + "#7"},
       false},
      {"0.1.1 moved to the second drive: it goes first, none dropped",
       "volume = D:\\\nmaxspace = 8\n",
       {"D:\\@" + vD + "#8", "C:\\@" + vC + "#5"},
       true},
      {"0.1.1 moved to a drive not in the list: added in front",
       "volume = E:\\\nmaxspace = 4\n",
       {"E:\\@#4", "C:\\@" + vC + "#5", "D:\\@" + vD + "#7"},
       true},
      {"a list by hand in the form before drives.txt decides",
       "volume = D:\\;C:\\\nmaxspace = 1;2\n",
       {"D:\\@" + vD + "#1", "C:\\@" + vC + "#2"},
       false},
  };
  for (const Case& c : cases) {
    makeDataDir();
    ASSERT_TRUE(saveSettings(Settings{{{"C:\\", vC, 5}, {"D:\\", vD, 7}}, 36, 14}));
    put("settings.txt", c.settings);
    std::string said;
    WithError<Settings> loaded = loadSettings(&said);
    ASSERT_FALSE(loaded.error) << c.name << ": " << loaded.error->message();
    std::vector<std::string> got;
    for (const ProtectedDrive& d : loaded.value.Drives)
      got.push_back(d.Volume + "@" + d.VolumeID + "#" + std::to_string(d.MaxSpace));
    EXPECT_EQ(got, c.drives) << c.name;
    EXPECT_EQ(!said.empty(), c.said) << c.name << ": " << said;
    if (c.said) {
      EXPECT_NE(said.find("no drive is dropped"), std::string::npos) << said;
    }
  }
}

// Keys and lines a later version writes stay when this one rewrites a file.
TEST_F(StateFiles, RewritesKeepWhatALaterVersionWrote) {
  const std::string vD = "\\\\?\\Volume{0d5e2c41-9b7a-4f38-8c16-2e9f4a7b3c58}\\";
  makeDataDir();
  put("settings.txt", "volume = C:\\\nkeephours = 12\nlater_key = kept as is\n");
  put("drives.txt", "volume = C:\\\nvolume_id = \nmaxspace = 0\nguard = later\n");
  WithError<Settings> loaded = loadSettings();
  ASSERT_FALSE(loaded.error);
  ASSERT_TRUE(saveSettings(loaded.value));
  EXPECT_NE(get("settings.txt").find("later_key = kept as is\r\n"), std::string::npos);
  EXPECT_NE(get("drives.txt").find("guard = later\r\n"), std::string::npos);

  const std::string id1 = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  const std::string id2 = "{11234567-89AB-CDEF-0123-456789ABCDEF}";
  const std::string listD = "snapshots-{0d5e2c41-9b7a-4f38-8c16-2e9f4a7b3c58}.txt";
  put(listD, id1 + "\tpinned later\r\n" + id2 + "\r\n#later: a line of its own\r\n");
  put("snapshots.txt", "damaged line\r\n");
  auto copies = ownCopies();
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 2u);
  copies->pop_back();  // id2 pruned
  ASSERT_TRUE(saveOwnCopies(*copies));
  EXPECT_EQ(get(listD), id1 + "\tpinned later\r\n#later: a line of its own\r\n");
  EXPECT_EQ(get("snapshots.txt"), "damaged line\r\n");
}

const std::string kID1 = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
const std::string kID2 = "{abcdef01-2345-6789-abcd-ef0123456789}";
const std::string kID3 = "{AbCdEf01-2345-6789-aBcD-Ef0123456789}";

// "ID" or "ID@volume" for each copy, so that one string compares a list.
std::vector<std::string> copyTexts(const std::vector<OwnCopy>& copies) {
  std::vector<std::string> out;
  for (const OwnCopy& c : copies)
    out.push_back(c.VolumeID.empty() ? c.ID : c.ID + "@" + c.VolumeID);
  return out;
}

const std::string kVolumeD = "\\\\?\\Volume{0d5e2c41-9b7a-4f38-8c16-2e9f4a7b3c58}\\";

TEST_F(StateFiles, OwnCopiesFiltersLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\r\n\n  \n", {}},
      {kID1 + "\n  " + kID2 + " \t\r\n" + kID3, {kID1, kID2, kID3}},
      {kID1 + "\r\n" + kID1 + "\r\n", {kID1, kID1}},
      // A build from before snapshots-volumes.txt wrote the volume after a
      // tab; a damaged volume is not known.
      {kID1 + "\t" + kVolumeD + "\r\n" + kID2 + "\tD:\\\r\n" + kID3 + "\t\r\n",
       {kID1 + "@" + kVolumeD, kID2, kID3}},
      {"01234567-89AB-CDEF-0123-456789ABCDEF\n"
       "{0123456-89AB-CDEF-0123-456789ABCDEF}\n"
       "{012345678-89AB-CDEF-0123-456789ABCDEF}\n"
       "{01234567-89AB-CDEF-0123-456789ABCDEF} remark\n"
       "{01234567-89AB-CDEF-0123-456789ABCDEG}\n" +
           kID1 + " " + kID2 + "\n# " + kID1 + "\n",
       {}},
  };
  for (const auto& c : cases) {
    put("snapshots.txt", c.text);
    auto copies = ownCopies();
    ASSERT_TRUE(copies) << c.text;
    EXPECT_EQ(copyTexts(*copies), c.want) << c.text;
  }
}

TEST_F(StateFiles, OwnCopiesAndSave) {
  ASSERT_TRUE(verifyDataDir());
  auto none = ownCopies();  // no data directory
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  makeDataDir();
  // What a run does with its new copy: the list as read, and the new ID.
  auto addID = [](const std::string& id, const std::string& volume = "") -> Done {
    auto copies = ownCopies();
    if (!copies) return fail(copies.error());
    copies->push_back({id, volume});
    return saveOwnCopies(*copies);
  };
  ASSERT_TRUE(addID(kID1));
  EXPECT_EQ(get("snapshots.txt"), kID1 + "\r\n");

  // A line this version does not understand stays, after the IDs.
  put("snapshots.txt", kID1 + "\r\ndamaged line\r\n" + kID2);
  ASSERT_TRUE(addID(kID3));
  EXPECT_EQ(get("snapshots.txt"), kID1 + "\r\n" + kID2 + "\r\n" + kID3 + "\r\ndamaged line\r\n");

  ASSERT_TRUE(addID("not an id"));
  EXPECT_EQ(copyTexts(*ownCopies()), (std::vector<std::string>{kID1, kID2, kID3}));
  ASSERT_TRUE(saveOwnCopies({}));
  EXPECT_EQ(get("snapshots.txt"), "not an id\r\ndamaged line\r\n");
  EXPECT_TRUE(ownCopies()->empty());
  EXPECT_FALSE(platform::fileSize(dataFile("snapshots.txt.tmp")));
}

// The first drive's copies stay in snapshots.txt, one ID a line as 0.1.1
// reads them, with their volumes beside; every other volume's go to a list
// of its own. Moving the first place moves the IDs, and an ID that a crash
// left in two files counts once.
TEST_F(StateFiles, CopiesListedByVolume) {
  const std::string vC = "\\\\?\\Volume{3f1c8d52-6a0e-4b7d-9e21-5c4a7b80d1e6}\\";
  const std::string listC = "snapshots-{3f1c8d52-6a0e-4b7d-9e21-5c4a7b80d1e6}.txt";
  const std::string listD = "snapshots-{0d5e2c41-9b7a-4f38-8c16-2e9f4a7b3c58}.txt";
  const std::string kID4 = "{11234567-89AB-CDEF-0123-456789ABCDEF}";
  makeDataDir();
  ASSERT_TRUE(saveSettings(Settings{{{"C:\\", vC, 0}, {"D:\\", kVolumeD, 0}}, 36, 14}));
  // Today's file, every copy with its volume on its line; one added by 0.1.1.
  put("snapshots.txt", kID1 + "\t" + vC + "\r\n" + kID2 + "\t" + kVolumeD + "\r\n" + kID4 + "\r\n");
  auto copies = ownCopies();
  ASSERT_TRUE(copies);
  ASSERT_TRUE(saveOwnCopies(*copies));
  EXPECT_EQ(get("snapshots.txt"), kID1 + "\r\n" + kID4 + "\r\n");
  EXPECT_EQ(get("snapshots-volumes.txt"), kID1 + "\t" + vC + "\r\n");
  EXPECT_EQ(get(listD), kID2 + "\r\n");
  EXPECT_EQ(copyTexts(*ownCopies()),
            (std::vector<std::string>{kID1 + "@" + vC, kID4, kID2 + "@" + kVolumeD}));

  // D: first now: its copies move into snapshots.txt, C:'s out of it.
  ASSERT_TRUE(saveSettings(Settings{{{"D:\\", kVolumeD, 0}, {"C:\\", vC, 0}}, 36, 14}));
  ASSERT_TRUE(saveOwnCopies(*ownCopies()));
  EXPECT_EQ(get("snapshots.txt"), kID4 + "\r\n" + kID2 + "\r\n");
  EXPECT_EQ(get(listC), kID1 + "\r\n");
  EXPECT_FALSE(platform::fileSize(dataFile(listD)));

  // A crash between the two writes of a move: the ID in both files, once.
  put(listD, kID2 + "\r\n");
  EXPECT_EQ(copyTexts(*ownCopies()),
            (std::vector<std::string>{kID4, kID2 + "@" + kVolumeD, kID1 + "@" + vC}));
}

// The folder's format is raised, never lowered; install refuses a newer one.
TEST_F(StateFiles, DataFormatRecord) {
  makeDataDir();
  EXPECT_EQ(loadDataFormat().Format, 1);  // 0.1.1's folder has no record
  EXPECT_TRUE(refuseNewerData());
  ASSERT_TRUE(raiseDataFormat());
  EXPECT_EQ(loadDataFormat().Format, DataFormat);
  EXPECT_EQ(loadDataFormat().WrittenBy, ProductVersion);
  put("format.txt", "format = 3\nwritten_by = 0.3.0\n");
  ASSERT_TRUE(raiseDataFormat());
  EXPECT_EQ(get("format.txt"), "format = 3\nwritten_by = 0.3.0\n");
  Done refused = refuseNewerData();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(
                "written by Sorvane Snapshots 0.3.0 (format 3), newer than this program, Sorvane "
                "Snapshots " +
                std::string(ProductVersion) + " (format 2)"),
            std::string::npos)
      << refused.error().message();
}

TEST_F(StateFiles, OwnCopiesFailOnReadError) {
  makeDataDir();
  // A directory where the file should be cannot be read.
  ASSERT_TRUE(platform::makeDirs(dataFile("snapshots.txt")));
  EXPECT_FALSE(ownCopies());
  EXPECT_FALSE(platform::fileSize(dataFile("snapshots.txt.tmp")));
}

TEST_F(StateFiles, FurtherDrivesKeepTheirRecordsUnderTheirVolume) {
  makeDataDir();
  const std::string guid = "{0d5e2c41-9b7a-4f38-8c16-2e9f4a7b3c58}";
  Status first;
  first.Volume = "C:\\";
  first.MoreVolumes = {kVolumeD};
  Status second;
  second.Volume = "D:\\";
  second.VolumeID = kVolumeD;
  second.LastError = "drive D: is not connected";
  ASSERT_TRUE(saveStatus(first));
  ASSERT_TRUE(saveStatus(second, driveFiles(kVolumeD, false)));
  EXPECT_NE(get("status.txt").find("more_volumes = " + kVolumeD + "\r\n"), std::string::npos);
  EXPECT_NE(get("status-" + guid + ".txt").find("volume_id = " + kVolumeD + "\r\n"),
            std::string::npos);
  EXPECT_EQ(keepFor(dataFile("status-" + guid + ".txt")), platform::Keep::PrivateFile);
  auto published = platform::machineStrings(std::string(kStatusKey), "Record-" + guid);
  ASSERT_TRUE(published);
  EXPECT_NE(std::find(published->begin(), published->end(), "volume = D:\\"), published->end());

  auto drives = loadDriveStatuses();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_FALSE(drives[0].error);
  EXPECT_FALSE(drives[1].error);
  EXPECT_EQ(drives[1].value.LastError, second.LastError);
  // A further record that cannot be read still names its drive's volume.
  ASSERT_TRUE(platform::removeFile(dataFile("status-" + guid + ".txt")));
  drives = loadDriveStatuses();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_TRUE(drives[1].error);
  EXPECT_EQ(drives[1].value.VolumeID, kVolumeD);
}

TEST_F(StateFiles, SaveStatusZeroTimesOmitted) {
  makeDataDir();
  Status s;
  s.LastAttempt = at(2024, 3, 5, 14, 5, 9, 3600);
  s.Seconds = 3.25;
  s.Volume = "C:\\";
  ASSERT_TRUE(saveStatus(s));
  EXPECT_EQ(get("status.txt"),
            "last_attempt = 2024-03-05T14:05:09+01:00\r\nlast_error = \r\nmax = 0\r\nours = 0\r\n"
            "seconds = 3.2\r\nsetmax = 0\r\ntotal = 0\r\nused = 0\r\nvolume = C:\\\r\n");
  auto back = loadStatus();
  ASSERT_FALSE(back.error);
  EXPECT_TRUE(back.value.LastOK.isZero());
  EXPECT_TRUE(back.value.Oldest.isZero());
  EXPECT_EQ(back.value.LastAttempt, s.LastAttempt);
  EXPECT_EQ(back.value.LastAttempt.offset(), 3600);
  EXPECT_EQ(back.value.LastError, "");
}

TEST_F(StateFiles, StatusRoundTrip) {
  makeDataDir();
  Status s;
  s.LastAttempt = at(2024, 3, 5, 13, 5, 9, 0).add(999'999'999);
  s.LastOK = at(2024, 3, 5, 13, 5, 0, -5 * 3600 - 1800);
  s.LastError = "create: boom\nsecond line";
  s.Seconds = 12.34;
  s.Ours = -2;
  s.Total = std::numeric_limits<int64_t>::max();
  s.Oldest = at(2023, 12, 31, 23, 59, 59, 19800);
  s.Used = UINT64_MAX;
  s.Max = 1;
  s.SetMax = 2;
  s.Volume = "D:\\";
  ASSERT_TRUE(saveStatus(s));
  EXPECT_EQ(get("status.txt"),
            "last_attempt = 2024-03-05T13:05:09Z\r\n"
            "last_error = create: boom\nsecond line\r\n"
            "last_ok = 2024-03-05T13:05:00-05:30\r\nmax = 1\r\n"
            "oldest = 2023-12-31T23:59:59+05:30\r\nours = -2\r\nseconds = 12.3\r\nsetmax = 2\r\n"
            "total = 9223372036854775807\r\nused = 18446744073709551615\r\nvolume = D:\\\r\n");
  auto back = loadStatus();
  ASSERT_FALSE(back.error);
  const Status& b = back.value;
  EXPECT_EQ(b.LastAttempt, s.LastAttempt.truncate(kSecond));
  EXPECT_EQ(b.LastOK, s.LastOK);
  EXPECT_EQ(b.LastOK.offset(), -5 * 3600 - 1800);
  EXPECT_EQ(b.LastError, "create: boom");
  EXPECT_EQ(b.Seconds, 12.3);
  EXPECT_EQ(b.Ours, -2);
  EXPECT_EQ(b.Total, s.Total);
  EXPECT_EQ(b.Oldest, s.Oldest);
  EXPECT_EQ(b.Oldest.offset(), 19800);
  EXPECT_EQ(b.Used, UINT64_MAX);
  EXPECT_EQ(b.Max, 1u);
  EXPECT_EQ(b.SetMax, 2u);
  EXPECT_EQ(b.Volume, "D:\\");
}

// The tally of lost snapshots goes into the record only while there is one,
// between last_ok and max in byte order; the eleven keys stay as they are.
TEST_F(StateFiles, StatusLostKeys) {
  makeDataDir();
  Status s;
  s.LastAttempt = at(2024, 3, 5, 14, 5, 9, 3600);
  s.LastOK = s.LastAttempt;
  s.Volume = "C:\\";
  s.LostLast = at(2024, 3, 4, 9, 0, 30, 3600).add(400'000'000);
  const std::string head =
      "last_attempt = 2024-03-05T14:05:09+01:00\r\nlast_error = \r\n"
      "last_ok = 2024-03-05T14:05:09+01:00\r\n";
  const std::string tail =
      "max = 0\r\nours = 0\r\nseconds = 0.0\r\nsetmax = 0\r\ntotal = 0\r\nused = 0\r\n"
      "volume = C:\\\r\n";
  struct Case {
    int64_t lost;
    std::string keys;
  } cases[] = {
      {0, ""},
      {-1, ""},
      {5, "lost = 5\r\nlost_last = 2024-03-04T09:00:30+01:00\r\n"},
  };
  for (const auto& c : cases) {
    s.Lost = c.lost;
    ASSERT_TRUE(saveStatus(s));
    EXPECT_EQ(get("status.txt"), head + c.keys + tail) << c.lost;
    auto back = loadStatus();
    ASSERT_FALSE(back.error);
    EXPECT_EQ(back.value.Lost, c.keys.empty() ? 0 : c.lost);
    EXPECT_EQ(back.value.LostLast, c.keys.empty() ? Time() : s.LostLast.truncate(kSecond));
  }
  put("status.txt", "lost = some\nlost_last = Monday\n");
  EXPECT_EQ(loadStatus().value.Lost, 0);
  EXPECT_TRUE(loadStatus().value.LostLast.isZero());
}

TEST_F(StateFiles, LostTally) {
  // Missing, then unreadable: no loss.
  makeDataDir();
  EXPECT_EQ(loadLostTally().Lost, 0);
  ASSERT_TRUE(platform::makeDirs(dataFile("lost.txt")));
  EXPECT_EQ(loadLostTally().Lost, 0);
  EXPECT_FALSE(saveLostTally({3, at(2024, 3, 4, 9, 0, 0, 0), {}}));
  ASSERT_TRUE(platform::removeDir(dataFile("lost.txt")));

  ASSERT_TRUE(saveLostTally({3, at(2024, 3, 4, 9, 0, 0, 19800), {}}));
  EXPECT_EQ(get("lost.txt"), "lost = 3\r\nlost_last = 2024-03-04T09:00:00+05:30\r\n");
  LostTally back = loadLostTally();
  EXPECT_EQ(back.Lost, 3);
  EXPECT_EQ(back.LostLast, at(2024, 3, 4, 9, 0, 0, 19800));
}

TEST(StateLostTally, RecentForSevenDays) {
  const Time last = at(2024, 3, 4, 9, 0, 0, 0);
  struct Case {
    int64_t lost, ago;
    bool want;
  } cases[] = {
      {1, 0, true},      {1, 7 * kDay, true}, {1, 7 * kDay + kSecond, false},
      {1, -kDay, true},  // clock set back
      {0, kHour, false}, {-2, kHour, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossIsRecent(c.lost, last, last.add(c.ago)), c.want) << c.lost << " " << c.ago;
  }
  EXPECT_FALSE(lossIsRecent(4, Time(), last));
}

TEST_F(StateFiles, StatusSecondsRounding) {
  makeDataDir();
  struct Case {
    double seconds;
    std::string text;
    double back;
  } cases[] = {{3.25, "3.2", 3.2}, {3.35, "3.4", 3.4}, {0, "0.0", 0}, {0.05, "0.1", 0.1}};
  for (const auto& c : cases) {
    Status s;
    s.Seconds = c.seconds;
    ASSERT_TRUE(saveStatus(s));
    EXPECT_NE(get("status.txt").find("\r\nseconds = " + c.text + "\r\n"), std::string::npos);
    EXPECT_EQ(loadStatus().value.Seconds, c.back);
  }
}

TEST_F(StateFiles, LoadStatusLenient) {
  put("status.txt",
      "ours = many\nseconds = fast\nused = -1\ntotal = 99999999999999999999\n"
      "max = 99999999999999999999\nlast_ok = yesterday\nlast_attempt = 2024-03-05T14:05:09.75Z\n"
      "oldest = 2024-03-05T14:05:09+01:00\nunknown = 1\n");
  auto r = loadStatus();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.value.Ours, 0);
  EXPECT_EQ(r.value.Used, 0u);
  EXPECT_EQ(r.value.Total, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r.value.Max, UINT64_MAX);
  EXPECT_EQ(r.value.Seconds, 0);
  EXPECT_TRUE(r.value.LastOK.isZero());
  EXPECT_EQ(r.value.LastAttempt, at(2024, 3, 5, 14, 5, 9, 0).add(750'000'000));
  EXPECT_EQ(r.value.Oldest.offset(), 3600);
  EXPECT_EQ(r.value.Volume, "");
}

TEST_F(StateFiles, LoadStatusMissing) {
  auto r = loadStatus();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(isNotExist(*r.error));
  EXPECT_TRUE(r.value.LastAttempt.isZero());
  EXPECT_EQ(r.value.Total, 0);
}

// "YYYY-MM-DD hh:mm:ss  <message>" followed by `end`.
bool isLogLine(const std::string& line, const std::string& message, const std::string& end) {
  if (line.size() != 21 + message.size() + end.size()) return false;
  const std::string shape = "dddd-dd-dd dd:dd:dd  ";
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(21) == message + end;
}

TEST_F(StateFiles, LogfWritesConsoleAndFile) {
  makeDataDir();
  testing::internal::CaptureStdout();
  logf("created %s in %.1f s (%d)", "{x}", 1.25, 3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(isLogLine(out, "created {x} in 1.2 s (3)", "\n")) << out;
  std::string file = get("log.txt");
  EXPECT_TRUE(isLogLine(file, "created {x} in 1.2 s (3)", "\r\n")) << file;
  EXPECT_EQ(out.substr(0, 19), file.substr(0, 19));
  logf("two");
  file = get("log.txt");
  EXPECT_TRUE(isLogLine(file.substr(file.find("\r\n") + 2), "two", "\r\n")) << file;
}

TEST_F(StateFiles, LogfWithoutDataDirCreatesNothing) {
  testing::internal::CaptureStdout();
  logf("abc");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(isLogLine(out, "abc", "\n")) << out;
  EXPECT_FALSE(platform::isDirectory(dataDir()));
  EXPECT_TRUE(std::filesystem::is_empty(fsPath(root_)));
}

TEST_F(StateFiles, TrimLog) {
  makeDataDir();
  std::string path = dataFile("log.txt");
  auto lines = [](size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i)
      text += "line " + std::to_string(i) + " of the log\r\n";
    return text.substr(0, size);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  std::string short1 = lines(kLogLimit - 1);
  std::string exact = lines(kLogLimit);
  std::string big = lines(600 * 1024);
  std::string oneOver = lines(kLogLimit + 1);
  std::string noNewline = std::string(kLogLimit / 2, 'a') + std::string(kLogLimit / 2, 'b');
  auto cutAfterNewline = [](const std::string& text) {
    std::string half = text.substr(text.size() / 2);
    return half.substr(half.find('\n') + 1);
  };
  Case cases[] = {
      {"one short", short1, short1},
      {"exact", exact, cutAfterNewline(exact)},
      {"600 KiB", big, cutAfterNewline(big)},
      {"one over", oneOver, cutAfterNewline(oneOver)},
      {"no line feed", noNewline, std::string(kLogLimit / 2, 'b')},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::writeFile(path, c.text));
    trimLog(path);
    std::string got = get("log.txt");
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name;
  }
  EXPECT_LT(cutAfterNewline(big).size(), 300u * 1024);
  EXPECT_TRUE(cutAfterNewline(big).starts_with("line "));
  trimLog(dataFile("missing.txt"));  // nothing to do, nothing created
  EXPECT_FALSE(platform::fileSize(dataFile("missing.txt")));
}

TEST_F(StateFiles, LogfCutsWhenTheLineReachesTheLimit) {
  makeDataDir();
  std::string path = dataFile("log.txt");
  // The logged line with its CR LF is 26 bytes long: "YYYY-MM-DD hh:mm:ss  abc\r\n".
  constexpr size_t kLine = 26;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(platform::writeFile(path, std::string(kLogLimit - kLine - 3, 'y') + "\r\n"));
  logf("abc");
  EXPECT_EQ(*platform::fileSize(path), kLogLimit - 1);

  // The first line feed after the middle ends the long first line.
  std::string first = std::string(kLogLimit / 2 + 10, 'y') + "\r\n";
  std::string rest = std::string(kLogLimit - kLine - first.size() - 2, 'z') + "\r\n";
  ASSERT_TRUE(platform::writeFile(path, first + rest));
  logf("abc");
  logf("def");
  testing::internal::GetCapturedStdout();
  std::string got = get("log.txt");
  ASSERT_EQ(got.size(), rest.size() + 2 * kLine);
  EXPECT_TRUE(got.starts_with(rest));
  EXPECT_TRUE(isLogLine(got.substr(rest.size(), kLine), "abc", "\r\n"));
  EXPECT_TRUE(isLogLine(got.substr(rest.size() + kLine), "def", "\r\n"));
}

TEST_F(StateFiles, RunQuietMessages) {
  std::string self = testsupport::selfPath();
  EXPECT_TRUE(runQuiet(self, {"--child", "exit", "0", "ignored output"}));
  auto failed = runQuiet(self, {"--child", "exit", "5", "  it went wrong  "});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), self + ": exit status 5: it went wrong");
  EXPECT_EQ(failed.error().inner(), nullptr);

  auto missing = runQuiet("sorvane-no-such-tool.exe", {"x"});
  ASSERT_FALSE(missing);
  const std::string& m = missing.error().message();
  EXPECT_TRUE(m.starts_with("sorvane-no-such-tool.exe: ")) << m;
  EXPECT_TRUE(m.ends_with(": ")) << m;
  EXPECT_GT(m.size(), std::string("sorvane-no-such-tool.exe: : ").size()) << m;
}

// What a user can plant where the data directory would be: its own folder with
// files that would name someone else's snapshots for deletion, and natively
// a link that would send the program's writes elsewhere. (Junctions cannot be
// made under Wine; the link check itself is a test of ownerOf.)
struct Planted {
  std::string name;
  bool link;
};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(fsPath(dir))) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Files the program would read or write, planted by someone else into `dir`.
void plantFiles(const std::string& dir) {
  ASSERT_TRUE(platform::makeDirs(dir));
  const char sep = platform::pathSeparator();
  ASSERT_TRUE(platform::writeFile(dir + sep + "settings.txt", "volume = D:\\\nkeephours = 1\n"));
  ASSERT_TRUE(platform::writeFile(dir + sep + "snapshots.txt", kID1 + "\r\n"));
  ASSERT_TRUE(platform::writeFile(dir + sep + "log.txt", "planted\r\n"));
}

void expectPlantedUnchanged(const std::string& dir) {
  const char sep = platform::pathSeparator();
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"log.txt", "settings.txt", "snapshots.txt"}));
  EXPECT_EQ(*platform::readFile(dir + sep + "log.txt"), "planted\r\n");
  EXPECT_EQ(*platform::readFile(dir + sep + "snapshots.txt"), kID1 + "\r\n");
}

TEST_F(StateFiles, FolderPlantedAfterTheCheckFoundNoneIsNeverUsed) {
  std::vector<Planted> cases = {{"folder", false}};
#ifndef _WIN32
  cases.push_back({"link", true});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::removeTree(dataDir());
    auto found = verifyDataDir();
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    std::string target = c.link ? root_ + platform::pathSeparator() + "elsewhere" : dataDir();
    testsupport::removeTree(target);
    plantFiles(target);
#ifndef _WIN32
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), dataDir().c_str()), 0);
    }
#endif

    // Readers see the empty state of a missing directory; writers refuse.
    auto settings = loadSettings();
    EXPECT_FALSE(settings.error);
    EXPECT_EQ(settings.value.Drives.front().Volume, "C:\\");
    EXPECT_EQ(settings.value.KeepHours, 36);
    auto ids = ownCopies();
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
    EXPECT_FALSE(saveSettings(Settings{}));
    EXPECT_FALSE(saveOwnCopies({{kID2, ""}}));
    EXPECT_FALSE(saveStatus(Status{}));
    EXPECT_FALSE(registerTask("C:\\x.exe"));
    testing::internal::CaptureStdout();
    logf("console only");
    EXPECT_TRUE(isLogLine(testing::internal::GetCapturedStdout(), "console only", "\n"));
    EXPECT_EQ(dataDirState(), DataDirState::Missing);
    expectPlantedUnchanged(target);
  }
}

TEST_F(StateFiles, UncheckedDataDirIsNeitherReadNorWritten) {
  plantFiles(dataDir());
  ASSERT_EQ(dataDirState(), DataDirState::Unchecked);
  auto settings = loadSettings();
  ASSERT_TRUE(settings.error);
  EXPECT_EQ(settings.error->message(),
            "the data directory " + dataDir() + " has not been checked; settings.txt is not used");
  EXPECT_FALSE(ownCopies());
  EXPECT_FALSE(saveStatus(Status{}));
  testing::internal::CaptureStdout();
  logf("console only");
  testing::internal::GetCapturedStdout();
  expectPlantedUnchanged(dataDir());
  // Checked, the same folder is used.
  auto found = verifyDataDir();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(copyTexts(*ownCopies()), std::vector<std::string>{kID1});
}

#ifdef _WIN32
// Wine's icacls.exe accepts the arguments without changing anything, so this
// shows only that the tool runs from the system directory and the folder exists.
TEST_F(StateFiles, PrepareDataDirRunsSystemIcacls) {
  auto r = prepareDataDir();
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  EXPECT_TRUE(platform::isDirectory(dataDir()));
}
#endif

}  // namespace

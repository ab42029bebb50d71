// Going from one version to another and back with the real programs: data a
// newer version wrote is never dropped by this one, uninstall -keep-snapshots
// leaves everything for the next install, and under Wine the released 0.1.1
// (tests/fixtures/0.1.1, its program put beside this test by scripts/test)
// runs over this version's data, one drive and two, and orphans no copy.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "platform/fs.h"
#include "test_support.h"

namespace {

using e2e::contains;
using e2e::guid;
using e2e::kVolumeC;
using e2e::kVolumeD;
using e2e::lines;
using e2e::Outcome;

const std::string kGuidD = "{d0d0d0d0-1111-2222-3333-444455556666}";

class Release : public e2e::Machine {
 protected:
  std::vector<std::string> sortedOwn() const {
    std::vector<std::string> ids = recordedIDs();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Every file of the data folder but the log, by name, with its text.
  std::vector<std::string> dataFiles() const {
    std::vector<std::string> out;
    auto names = platform::folderEntries(dataDir());
    if (!names) return out;
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (name != "log.txt") out.push_back(name + ":\n" + read(dataDir() + "/" + name));
    }
    return out;
  }
  // The released 0.1.1 program, which only the Windows build has.
  std::string release011() const {
#ifdef _WIN32
    const std::string self = testsupport::selfPath();
    return self.substr(0, self.find_last_of('\\') + 1) + "sorvane-snapshots-0.1.1.exe";
#else
    return "";
#endif
  }
  bool haveRelease011() const {
    if (!e2e::kWine) return false;
    EXPECT_TRUE(exists(release011())) << release011() << ": scripts/test puts it there";
    return exists(release011());
  }
};

// A later version's folder: install refuses it, naming both versions, and
// changes nothing; the hourly run goes on with what it knows and drops no
// key and no line of what it does not.
TEST_F(Release, DataOfANewerVersionIsNeverDropped) {
  writeMachine({volumeD()});
  ASSERT_EQ(run({"install", "-volume", "C:;D:"}).exitCode, 0);
  write(dataDir() + "/format.txt", "format = 3\r\nwritten_by = 0.3.0\r\n");
  write(dataDir() + "/settings.txt", read(dataDir() + "/settings.txt") + "later = 1\r\n");
  write(dataDir() + "/drives.txt", read(dataDir() + "/drives.txt") + "guard = later\r\n");
  const std::string listD = dataDir() + "/snapshots-" + kGuidD + ".txt";
  write(listD, read(listD) + "#later line\r\n");
  const std::vector<std::string> before = dataFiles();

  Outcome r = run({"install", "-keep-days", "3"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err,
                       "was written by Sorvane Snapshots 0.3.0 (format 3), newer than this "
                       "program, Sorvane Snapshots ") &&
              contains(r.err, "install 0.3.0 or later instead"))
      << r.err;
  EXPECT_EQ(dataFiles(), before);

  r = run({"run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(value("format.txt", "format"), "3");
  EXPECT_TRUE(contains(read(dataDir() + "/settings.txt"), "\r\nlater = 1\r\n"));
  EXPECT_TRUE(contains(read(dataDir() + "/drives.txt"), "\r\nguard = later\r\n"));
  EXPECT_TRUE(read(listD).ends_with("#later line\r\n")) << read(listD);
  EXPECT_EQ(sortedOwn().size(), 4u);
}

// Going back by removing this version and installing an earlier one: the
// task and the program go, every snapshot and its list stay, and the next
// install takes them over.
TEST_F(Release, UninstallKeepingSnapshotsLeavesThemForTheNextInstall) {
  writeMachine({volumeD()});
  ASSERT_EQ(run({"install", "-volume", "C:;D:"}).exitCode, 0);
  ASSERT_EQ(run({"run"}).exitCode, 0);
  const std::vector<std::string> own = sortedOwn();
  ASSERT_EQ(own.size(), 4u);
  const std::vector<std::string> before = dataFiles();

  Outcome r = run({"uninstall", "-keep-snapshots"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "kept 4 snapshots and their list, for the next install to take over"))
      << r.out;
  EXPECT_FALSE(taskRegistered());
  EXPECT_FALSE(exists(installedProgram()));
  EXPECT_EQ(shadowIDs().size(), 4u);
  const std::vector<std::string> left = dataFiles();
  for (const std::string& file : before) {
    if (file.starts_with("snapshots") || file.starts_with("settings.txt:") ||
        file.starts_with("drives.txt:")) {
      EXPECT_NE(std::find(left.begin(), left.end(), file), left.end()) << file;
    }
  }

  r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> after = sortedOwn();
  EXPECT_EQ(after.size(), 6u);
  for (const std::string& id : own) {
    EXPECT_NE(std::find(after.begin(), after.end(), id), after.end()) << id;
  }
}

// Two drives' files as the build before this layout wrote them (lists in
// settings.txt, a volume after each ID): read as they are, and written in
// this layout by the next run or install, every copy still the program's.
TEST_F(Release, FilesOfTheEarlierLayoutAreWrittenAnew) {
  const std::string c1 = guid(11), c2 = guid(12), d1 = guid(21), foreign = guid(90);
  const std::string settings =
      "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n"
      "keepdays = 14\r\nkeephours = 36\r\nmaxspace = 53687091200;26843545600\r\n"
      "volume = C:\\;D:\\\r\nvolume_id = " +
      kVolumeC + ";" + kVolumeD + "\r\n";
  const std::string snapshots =
      c1 + "\t" + kVolumeC + "\r\n" + d1 + "\t" + kVolumeD + "\r\n" + c2 + "\t" + kVolumeC + "\r\n";
  for (const std::string command : {"run", "install"}) {
    SCOPED_TRACE(command);
    testsupport::removeTree(dataDir());
    writeMachine({volumeD(), shadowLine(c1, Time::now().add(-3 * kHour)),
                  shadowLine(c2, Time::now().add(-2 * kHour)),
                  shadowLine(d1, Time::now().add(-3 * kHour), kVolumeD),
                  shadowLine(foreign, Time::now().add(-5 * kHour), kVolumeD)});
    makeDir(dataDir());
    write(dataDir() + "/settings.txt", settings);
    write(dataDir() + "/snapshots.txt", snapshots);
    Outcome r = run({command});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(read(dataDir() + "/settings.txt"),
              "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n"
              "keepdays = 14\r\nkeephours = 36\r\nmaxspace = 53687091200\r\nvolume = C:\\\r\n");
    EXPECT_EQ(value("drives.txt", "volume"), "C:\\;D:\\");
    EXPECT_EQ(value("drives.txt", "volume_id"), kVolumeC + ";" + kVolumeD);
    EXPECT_EQ(value("drives.txt", "maxspace"), "53687091200;26843545600");
    EXPECT_EQ(value("format.txt", "format"), "2");
    const std::vector<std::string> first = lines(read(dataDir() + "/snapshots.txt"));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], c1);
    EXPECT_EQ(first[1], c2);
    const std::vector<std::string> onD = lines(read(dataDir() + "/snapshots-" + kGuidD + ".txt"));
    ASSERT_EQ(onD.size(), 2u);
    EXPECT_EQ(onD[0], d1);
    std::vector<std::string> all = copiesOn(kVolumeC);
    for (const std::string& id : copiesOn(kVolumeD)) {
      if (id != foreign) all.push_back(id);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(sortedOwn(), all);
  }
}

// The released 0.1.1 over this version's data of one drive: it runs, counts
// every copy as its own and prunes by its rule; this version's install then
// takes every copy back, none orphaned.
TEST_F(Release, Release011OverOneDriveOrphansNoCopy) {
  if (!haveRelease011()) GTEST_SKIP() << "0.1.1 is a Windows program: under Wine only";
  writeMachine({});
  ASSERT_EQ(run({"install"}).exitCode, 0);
  ASSERT_EQ(run({"run"}).exitCode, 0);
  ASSERT_EQ(run({"run"}).exitCode, 0);
  ASSERT_EQ(sortedOwn().size(), 3u);

  Outcome r = runCopy(release011(), {"install"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  r = runCopy(release011(), {"run"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(shadowIDs().size(), 5u);
  r = runCopy(release011(), {"list"});
  EXPECT_TRUE(contains(r.out, "5 shadow copies: 5 of this program's, 0 not")) << r.out;

  r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> all = shadowIDs();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(sortedOwn(), all);
}

// With two drives 0.1.1 protects the first, as settings.txt names it, and
// leaves D:'s copies and their list alone; this version's install then
// protects both again, every copy its own.
TEST_F(Release, Release011OverTwoDrivesLeavesTheSecondAlone) {
  if (!haveRelease011()) GTEST_SKIP() << "0.1.1 is a Windows program: under Wine only";
  writeMachine({volumeD()});
  ASSERT_EQ(run({"install", "-volume", "C:;D:"}).exitCode, 0);
  ASSERT_EQ(run({"run"}).exitCode, 0);
  const std::vector<std::string> onD = copiesOn(kVolumeD);
  ASSERT_EQ(onD.size(), 2u);
  const std::string listD = read(dataDir() + "/snapshots-" + kGuidD + ".txt");

  Outcome r = runCopy(release011(), {"install"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  r = runCopy(release011(), {"run"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(copiesOn(kVolumeD), onD);
  EXPECT_EQ(read(dataDir() + "/snapshots-" + kGuidD + ".txt"), listD);
  EXPECT_EQ(copiesOn(kVolumeC).size(), 4u);

  r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(value("drives.txt", "volume"), "C:\\;D:\\");
  EXPECT_EQ(copiesOn(kVolumeD).size(), 3u);
  std::vector<std::string> all = shadowIDs();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sortedOwn(), all);

  // 0.1.1's install -volume D: names D: alone in settings.txt: this
  // version's next install puts D: first, keeps C: and says so.
  r = runCopy(release011(), {"install", "-volume", "D:\\"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(value("settings.txt", "volume"), "D:\\");
  r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "settings.txt names D:, which drives.txt does not have first") &&
              contains(r.out, "no drive is dropped: D:, C:"))
      << r.out;
  EXPECT_EQ(value("drives.txt", "volume"), "D:\\;C:\\");
  all = shadowIDs();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sortedOwn(), all);
  // D:'s copies are the first drive's now, C:'s in a list of their own.
  const std::vector<std::string> firstList = lines(read(dataDir() + "/snapshots.txt"));
  for (const std::string& id : copiesOn(kVolumeD)) {
    EXPECT_NE(std::find(firstList.begin(), firstList.end(), id), firstList.end()) << id;
  }
}

}  // namespace

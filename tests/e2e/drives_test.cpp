// Several protected drives, each known by its volume: install, the hourly
// runs, pruning per drive, a disk that is not connected for some hours, a
// drive taken off the list, uninstall, and a one-drive installation's files
// from before, all with the real program.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::contains;
using e2e::guid;
using e2e::kVolumeC;
using e2e::kVolumeD;
using e2e::lines;
using e2e::Outcome;

const std::string kGuidD = "{d0d0d0d0-1111-2222-3333-444455556666}";

class Drives : public e2e::Machine {
 protected:
  // Two drives, C: and D:, with the given extra lines.
  void writeTwoDrives(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all{volumeD()};
    all.insert(all.end(), extra.begin(), extra.end());
    writeMachine(all);
  }
  // Adds `field` to D:'s volume line alone, or takes it away again.
  void setOnD(const std::string& field, bool on) const {
    std::string text;
    for (std::string l : lines(read(simDir() + "/machine.txt"))) {
      if (l.starts_with("Win32_Volume\t") && contains(l, "DriveLetter=D:")) {
        const std::string tail = "\t" + field;
        if (on && !l.ends_with(tail)) l += tail;
        if (!on && l.ends_with(tail)) l.resize(l.size() - tail.size());
      }
      text += l + "\n";
    }
    write(simDir() + "/machine.txt", text);
  }
  // Own copies made `hoursAgo` on each volume, recorded as the program's.
  void addOwnCopies(const std::vector<std::pair<std::string, int>>& made) const {
    std::string machine = read(simDir() + "/machine.txt");
    std::string listed = read(dataDir() + "/snapshots.txt");
    for (const auto& [volume, hoursAgo] : made) {
      const std::string id = guid(static_cast<int>(100 + (volume == kVolumeD ? 50 : 0) + hoursAgo));
      machine += shadowLine(id, Time::now().add(-hoursAgo * kHour), volume) + "\n";
      listed += id + "\t" + volume + "\r\n";
    }
    write(simDir() + "/machine.txt", machine);
    write(dataDir() + "/snapshots.txt", listed);
  }
  bool recorded(const std::string& id) const {
    const auto ids = recordedIDs();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST_F(Drives, TwoDrivesFromInstallToUninstall) {
  const std::string foreignD = guid(90);
  writeTwoDrives({shadowLine(foreignD, Time::now().add(-30 * kHour), kVolumeD)});
  Outcome r =
      run({"install", "-volume", "C:", "-volume", "d:\\", "-keep-hours", "3", "-keep-days", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // settings.txt names the first drive, as 0.1.1 reads it; drives.txt all.
  EXPECT_EQ(value("settings.txt", "volume"), "C:\\");
  EXPECT_EQ(value("settings.txt", "maxspace"), "53687091200");
  EXPECT_EQ(value("drives.txt", "volume"), "C:\\;D:\\");
  EXPECT_EQ(value("drives.txt", "volume_id"), kVolumeC + ";" + kVolumeD);
  // Each drive its first snapshot, kept with its volume, and its own maximum.
  EXPECT_EQ(copiesOn(kVolumeC).size(), 1u);
  EXPECT_EQ(copiesOn(kVolumeD).size(), 2u);
  EXPECT_EQ(value("drives.txt", "maxspace"), "53687091200;26843545600");
  const std::vector<std::string> listedC = lines(read(dataDir() + "/snapshots.txt"));
  const std::vector<std::string> listedD = lines(read(dataDir() + "/snapshots-" + kGuidD + ".txt"));
  ASSERT_EQ(listedC.size(), 1u);
  ASSERT_EQ(listedD.size(), 1u);
  EXPECT_EQ(copiesOn(kVolumeC), listedC);
  const std::vector<std::string> firstOnD = copiesOn(kVolumeD);
  EXPECT_EQ(std::count(firstOnD.begin(), firstOnD.end(), listedD[0]), 1);
  // The first drive's record names the other, whose record is its own.
  EXPECT_EQ(value("status.txt", "more_volumes"), kVolumeD);
  EXPECT_EQ(value("status-" + kGuidD + ".txt", "volume"), "D:\\");
  EXPECT_EQ(value("status-" + kGuidD + ".txt", "ours"), "1");
  EXPECT_EQ(value("status-" + kGuidD + ".txt", "total"), "2");
  EXPECT_TRUE(contains(r.out, "\nDrive C: ") && contains(r.out, "\nDrive D: ")) << r.out;

  // The hourly run: one copy per drive, each drive pruned by the rule alone.
  addOwnCopies({{kVolumeC, 1}, {kVolumeC, 6}, {kVolumeD, 2}, {kVolumeD, 8}});
  r = run({"run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(copiesOn(kVolumeC).size(), 3u);  // install's, the hour-old one, the new one
  EXPECT_EQ(copiesOn(kVolumeD).size(), 4u);  // and the foreign one on D:
  EXPECT_FALSE(recorded(guid(106)));
  EXPECT_FALSE(recorded(guid(158)));
  EXPECT_TRUE(recorded(guid(101)) && recorded(guid(152)));
  const std::vector<std::string> afterRun = copiesOn(kVolumeD);
  EXPECT_EQ(std::count(afterRun.begin(), afterRun.end(), foreignD), 1);

  // D: is not connected: its part fails, C: goes on, D:'s copies stay
  // untouched and are not counted as lost.
  const std::vector<std::string> onD = copiesOn(kVolumeD);
  setOnD("Sim.Absent=1", true);
  // Records keep whole seconds: the failed attempt must not fall into the
  // second of the last good one, which would make it read as that one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r = run({"run"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "error: drive D: (" + kGuidD + ") is not connected")) << r.err;
  EXPECT_EQ(copiesOn(kVolumeC).size(), 4u);
  EXPECT_EQ(copiesOn(kVolumeD), onD);
  for (const std::string& id : onD) {
    if (id != foreignD) {
      EXPECT_TRUE(recorded(id)) << id;
    }
  }
  EXPECT_TRUE(contains(value("status-" + kGuidD + ".txt", "last_error"), "is not connected"));
  EXPECT_EQ(value("status.txt", "last_error"), "");
  // The monitor sees the failing drive, whatever it reads.
  Outcome check = run({"check"});
  EXPECT_EQ(check.exitCode, 1) << check.out;
  EXPECT_TRUE(contains(check.out, "D:")) << check.out;
  EXPECT_TRUE(contains(check.out, " c_copies=") && contains(check.out, " d_copies=")) << check.out;
  Outcome json = run({"status", "-json"});
  EXPECT_TRUE(json.out.starts_with("{\"schema\":1,")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"health\":\"warning\"")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"drives\":[")) << json.out;

  // Back: its copies are there again, none of them lost.
  setOnD("Sim.Absent=1", false);
  r = run({"run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(copiesOn(kVolumeD).size(), onD.size() + 1);
  EXPECT_EQ(value("status-" + kGuidD + ".txt", "lost"), "<absent>");
  EXPECT_EQ(value("status-" + kGuidD + ".txt", "last_error"), "");

  // Taken off the list, D: keeps its copies; later runs prune them by the
  // rule, and nothing else.
  r = run({"install", "-volume", "C:"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(value("settings.txt", "volume"), "C:\\");
  EXPECT_EQ(value("status.txt", "more_volumes"), "<absent>");
  EXPECT_EQ(copiesOn(kVolumeD).size(), onD.size() + 1);
  addOwnCopies({{kVolumeD, 9}});
  r = run({"run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(recorded(guid(159)));
  EXPECT_EQ(copiesOn(kVolumeD).size(), onD.size() + 1);

  // uninstall deletes the program's own copies on every drive.
  r = run({"uninstall"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(copiesOn(kVolumeC), std::vector<std::string>{});
  EXPECT_EQ(copiesOn(kVolumeD), std::vector<std::string>{foreignD});
  EXPECT_EQ(read(dataDir() + "/snapshots.txt"), "");
}

TEST_F(Drives, EveryDriveIsCheckedBeforeAnythingIsMade) {
  // Wine's Task Scheduler is the prefix's: start without the task.
  if (e2e::kWine) deleteTask();
  writeTwoDrives();
  setOnD("Sim.Absent=1", true);
  Outcome r = run({"install", "-volume=C:;D:"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "drive D: is not present")) << r.err;
  EXPECT_EQ(copiesOn(kVolumeC), std::vector<std::string>{});
  EXPECT_FALSE(exists(dataDir() + "/settings.txt"));
  EXPECT_FALSE(taskRegistered());
}

TEST_F(Drives, ACopyOfAnAbsentDriveIsLeftAtUninstall) {
  writeTwoDrives();
  ASSERT_EQ(run({"install", "-volume=C:;D:"}).exitCode, 0);
  setOnD("Sim.Absent=1", true);
  Outcome r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "not connected") && contains(r.err, kGuidD)) << r.err;
  EXPECT_EQ(copiesOn(kVolumeC), std::vector<std::string>{});
  EXPECT_EQ(copiesOn(kVolumeD).size(), 1u);
  EXPECT_EQ(recordedIDs(), copiesOn(kVolumeD));
}

// The files of a one-drive installation of 0.1.1, as it left them: read as
// they are and left in the form 0.1.1 reads, the copies' volumes and the
// drive list beside them in files of their own.
const std::string kOldSettings =
    "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n"
    "keepdays = 14\r\nkeephours = 36\r\nmaxspace = 53687091200\r\nvolume = C:\\\r\n";
const std::string kOldStatus =
    "last_attempt = 2026-12-17T09:00:02+01:00\r\nlast_error = \r\nlast_ok = "
    "2026-12-17T09:00:02+01:00\r\nmax = 53687091200\r\noldest = 2026-12-17T09:00:02+01:00\r\n"
    "ours = 1\r\nseconds = 1.2\r\nsetmax = 53687091200\r\ntotal = 1\r\nused = 268435456\r\n"
    "volume = C:\\\r\n";

TEST_F(Drives, OneDriveFilesOf011StayReadableByIt) {
  const std::string old = guid(7);
  writeMachine({shadowLine(old, Time::now().add(-2 * kHour))});
  makeDir(dataDir());
  write(dataDir() + "/settings.txt", kOldSettings);
  write(dataDir() + "/status.txt", kOldStatus);
  write(dataDir() + "/snapshots.txt", old + "\r\n");
  Outcome r = run({"run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(dataDir() + "/settings.txt"), kOldSettings);
  EXPECT_EQ(value("drives.txt", "volume_id"), kVolumeC);
  // One ID a line; every ID's volume beside, the old one's from Windows' listing.
  const std::vector<std::string> ids = recordedIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(read(dataDir() + "/snapshots.txt"), ids[0] + "\r\n" + ids[1] + "\r\n");
  EXPECT_EQ(read(dataDir() + "/snapshots-volumes.txt"),
            ids[0] + "\t" + kVolumeC + "\r\n" + ids[1] + "\t" + kVolumeC + "\r\n");
  // The same keys as before, and volume_id.
  std::vector<std::string> keys, oldKeys;
  for (const auto& l : lines(read(dataDir() + "/status.txt")))
    keys.push_back(l.substr(0, l.find(" =")));
  for (const auto& l : lines(kOldStatus)) oldKeys.push_back(l.substr(0, l.find(" =")));
  oldKeys.push_back("volume_id");
  EXPECT_EQ(keys, oldKeys);
  EXPECT_EQ(value("status.txt", "volume_id"), kVolumeC);
  EXPECT_EQ(value("status.txt", "ours"), "2");
}

// Two drives that keep files, each with a notes.txt of its own: a file on the
// second drive has the versions of that drive's snapshots, and restore takes
// them from there alone.
TEST_F(Drives, AFileFollowsItsOwnDrive) {
  if (fileDrive('R').empty() || fileDrive('S').empty()) {
    GTEST_SKIP() << "Wine has no drive R: or S: (scripts/test maps them)";
  }
  const std::string volumeR = fileDriveVolume('R'), volumeS = fileDriveVolume('S');
  emptyFileDrive('R');
  emptyFileDrive('S');
  // "R:\" under Wine, a folder natively.
  const char sep = e2e::kWine ? '\\' : '/';
  const std::string onR = e2e::kWine ? fileDrive('R') : fileDrive('R') + sep;
  const std::string onS = e2e::kWine ? fileDrive('S') : fileDrive('S') + sep;
  writeMachine({fileDriveLine('S')}, fileDriveLine('R'));
  const std::string file = onS + "notes.txt";
  write(onR + "notes.txt", "R's own notes");
  write(file, "first");
  Outcome out = run({"install", "-volume", "R:", "-volume", "S:"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  const std::vector<std::string> installed = copiesOn(volumeS);
  ASSERT_EQ(installed.size(), 1u);
  write(file, "second, longer");
  out = run({"run"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  ASSERT_EQ(copiesOn(volumeR).size(), 2u);
  std::vector<std::string> ran = copiesOn(volumeS);
  std::erase(ran, installed[0]);
  ASSERT_EQ(ran.size(), 1u);
  write(file, "now");

  // S:'s two copies, newest first; R:'s never.
  out = run({"versions", file});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  const auto rows = lines(out.out);
  ASSERT_GE(rows.size(), 5u) << out.out;
  EXPECT_TRUE(rows[3].ends_with(ran[0]) && contains(rows[3], "  14 bytes  ")) << out.out;
  EXPECT_TRUE(rows[4].ends_with(installed[0]) && contains(rows[4], "  5 bytes  ")) << out.out;
  for (const std::string& id : copiesOn(volumeR)) EXPECT_FALSE(contains(out.out, id)) << id;

  makeDir(onS + "back");
  makeDir(onS + "first");
  out = run({"restore", file, "-to", onS + "back"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(read(onS + "back" + sep + "notes.txt"), "second, longer");
  EXPECT_TRUE(contains(out.out, ran[0])) << out.out;
  out = run({"restore", file, "-from", installed[0], "-to", onS + "first"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(read(onS + "first" + sep + "notes.txt"), "first");
  // A copy of R: is no copy of this file's drive.
  const std::string ofR = copiesOn(volumeR).front();
  out = run({"restore", file, "-from", ofR});
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_TRUE(contains(out.err, "the drive of " + file + " has no snapshot " + ofR)) << out.err;
  EXPECT_EQ(read(file), "now");
  EXPECT_EQ(read(onR + "notes.txt"), "R's own notes");
}

// A first snapshot that fails after the checks leaves the drive in the list
// and says which drives are protected now; the hourly run of a drive whose
// copy fails prunes none of its copies, while the others go on.
TEST_F(Drives, ADriveWhoseCopyFailsKeepsItsCopies) {
  writeTwoDrives();
  setOnD("Sim.CreateReturnValue=6", true);
  Outcome r = run({"install", "-volume=C:;D:", "-keep-hours", "3", "-keep-days", "0"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "error: drive D: first snapshot: ") &&
              contains(r.err, "; protected now: C:\n"))
      << r.err;
  EXPECT_EQ(value("drives.txt", "volume"), "C:\\;D:\\");
  EXPECT_TRUE(taskRegistered());
  EXPECT_TRUE(contains(value("status-" + kGuidD + ".txt", "last_error"), "first snapshot"));

  addOwnCopies({{kVolumeC, 9}, {kVolumeD, 9}});
  r = run({"run"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "error: drive D: create: ")) << r.err;
  EXPECT_FALSE(recorded(guid(109)));  // C: pruned by the rule
  EXPECT_TRUE(recorded(guid(159)));   // D: made nothing, so it deletes nothing
  EXPECT_EQ(copiesOn(kVolumeD).size(), 1u);

  // list shows each drive, or the one asked for.
  Outcome all = run({"list"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  EXPECT_TRUE(contains(all.out, "Shadow copies of drive C:") &&
              contains(all.out, "Shadow copies of drive D:"))
      << all.out;
  Outcome one = run({"list", "-volume", "d"});
  EXPECT_EQ(one.exitCode, 0) << one.err;
  EXPECT_FALSE(contains(one.out, "drive C:")) << one.out;
  EXPECT_TRUE(contains(one.out, guid(159))) << one.out;
  setOnD("Sim.Absent=1", true);
  one = run({"list", "-volume=D:"});
  EXPECT_TRUE(contains(one.out, "Drive D: (" + kGuidD + ") is not connected")) << one.out;
  EXPECT_EQ(run({"list", "-volume", "E:"}).err, "error: E: is not a protected drive\n");
}

}  // namespace

// Getting a file back from the command line: versions and restore, on a
// drive whose simulated copies keep its files (natively a folder, under Wine
// drive R:, whose volume name Windows itself gives).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/file_copies.h"
#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "e2e/e2e_support.h"
#include "e2e/file_drive.h"
#include "platform/fs.h"
#include "test_support.h"
#include "window.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using e2e::contains;
using e2e::FileDrive;
using e2e::lines;
using e2e::Outcome;

TEST_F(FileDrive, VersionsAndRestoreOfAFile) {
  const Time now = Time::now().truncate(kMinute);
  writeMachine({}, fileDriveLine());
  const std::string file = onDrive("docs/report.txt");
  // Changed three times across four runs, install's included.
  const std::vector<std::string> texts = {"one", "two two", "three three three", "four"};
  std::vector<std::string> ids;
  for (size_t i = 0; i < texts.size(); ++i) {
    writeAt(file, texts[i], now.add(-static_cast<int64_t>(5 - i) * kHour));
    Outcome r = i == 0 ? run({"install", "-volume", "R:\\"}) : run({"run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ids.push_back(lastID());
  }
  std::vector<Time> taken;
  for (size_t i = 0; i < ids.size(); ++i) {
    taken.push_back(now.add(-static_cast<int64_t>(4 - i) * kHour - 30 * kMinute).local());
    setTaken(ids[i], taken[i]);
  }
  // Windows lists copies of other drives too; they never count.
  write(simDir() + "/machine.txt",
        read(simDir() + "/machine.txt") + shadowLine(e2e::guid(7), now, e2e::kVolumeC) + "\n");

  Outcome v = run({"versions", file});
  ASSERT_EQ(v.exitCode, 0) << v.err;
  auto out = lines(v.out);
  ASSERT_GE(out.size(), 9u) << v.out;
  EXPECT_EQ(out[0], "Versions of " + file + " in the snapshots of its drive, newest first:");
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t copy = texts.size() - 1 - i;
    const std::string& row = out[3 + i];
    SCOPED_TRACE(row);
    EXPECT_TRUE(row.starts_with(when(now.add(-static_cast<int64_t>(5 - copy) * kHour), now)));
    EXPECT_TRUE(contains(row, format("  %d bytes  ", texts[copy].size())));
    EXPECT_TRUE(contains(row, "  in 1 snapshot, " + when(taken[copy], now) + "  "));
    EXPECT_TRUE(row.ends_with(ids[copy]));
  }
  EXPECT_EQ(out[8], "Now: last written " + when(now.add(-2 * kHour), now) + ", 4 bytes.");

  // Without -from: the newest version that differs from the file now, beside it.
  const std::string stamp3 = commands::fileStamp(taken[2]);
  Outcome r = run({"restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string third = onDrive("docs/report (" + stamp3 + ").txt");
  EXPECT_EQ(read(third), texts[2]);
  EXPECT_EQ(lastWrite(third).truncate(kSecond), now.add(-3 * kHour)) << r.out;
  EXPECT_TRUE(r.out.ends_with("  restored " + file + " as " + third +
                              ": the version last written " + when(now.add(-3 * kHour), now) +
                              " (17 bytes), from the snapshot of " + when(taken[2], now) + " " +
                              ids[2] + "\n"))
      << r.out;
  // A taken name gets " 2".
  r = run({"restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(onDrive("docs/report (" + stamp3 + ") 2.txt")), texts[2]);

  // -from an ID, into another folder under the file's own name; -from a time.
  makeDir(onDrive("out"));
  r = run({"restore", file, "-from", toLower(ids[0]), "-to", onDrive("out")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(onDrive("out/report.txt")), texts[0]);
  r = run({"restore", "-from", commands::minuteText(taken[1]), file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(onDrive("docs/report (" + commands::fileStamp(taken[1]) + ").txt")), texts[1]);
  r = run({"restore", file, "-from", "2000-01-01 00:00"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: no snapshot of the drive of " + file +
                       " was taken at or before 2000-01-01 00:00\n");
  r = run({"restore", file, "-from", "yesterday"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "-from takes a snapshot ID ({...}) or a local time")) << r.err;

  // The same file by another way there: the same place on the volume.
#ifdef _WIN32
  const std::string another = onDrive("docs/../docs/report.txt");
#else
  const std::string another = root_ + "/alias/report.txt";
  ASSERT_EQ(::symlink(onDrive("docs").c_str(), (root_ + "/alias").c_str()), 0);
#endif
  Outcome again = run({"versions", another});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(lines(again.out).size(), out.size());
  EXPECT_TRUE(contains(again.out, ids[3])) << again.out;

  // Deleted: the newest copy that holds it brings it back.
  remove(file);
  v = run({"versions", file});
  EXPECT_TRUE(contains(v.out, "\nNow: deleted.\n")) << v.out;
  r = run({"restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(onDrive("docs/report (" + commands::fileStamp(taken[3]) + ").txt")), texts[3]);

#ifndef _WIN32
  // A target folder that is a link is refused, not followed (Wine cannot make
  // a junction to show this with).
  ASSERT_EQ(::symlink(onDrive("out").c_str(), (root_ + "/elsewhere").c_str()), 0);
  r = run({"restore", file, "-to", root_ + "/elsewhere"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: " + root_ +
                       "/elsewhere is a link: restore into the folder it leads to "
                       "instead\n");
#endif

  // One log line per restore, none for versions.
  auto log = logLines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("restored "); }),
            5);
}

// Which copies hold which version, and which one restore takes: a version
// differs from another, and from the file now, by its last-write time or by
// its size alone; -from a minute takes a copy made within that minute.
TEST_F(FileDrive, VersionsDifferByTimeOrSizeAlone) {
  const Time now = Time::now().truncate(kMinute);
  writeMachine({}, fileDriveLine());
  const std::string file = onDrive("docs/ledger.txt");
  const Time t1 = now.add(-5 * kHour), t2 = now.add(-4 * kHour);
  // The second differs from the first in time only, the third from the
  // second in size only.
  const std::vector<std::pair<std::string, Time>> kept = {
      {"abcd", t1}, {"wxyz", t2}, {"wxyz!", t2}};
  std::vector<std::string> ids;
  for (size_t i = 0; i < kept.size(); ++i) {
    writeAt(file, kept[i].first, kept[i].second);
    Outcome r = i == 0 ? run({"install", "-volume", "R:\\"}) : run({"run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ids.push_back(lastID());
  }
  // The hourly copies are never made at :00 sharp.
  const std::vector<Time> taken = {now.add(-3 * kHour + 12 * kSecond),
                                   now.add(-2 * kHour + 5 * kSecond),
                                   now.add(-kHour + 37 * kSecond)};
  for (size_t i = 0; i < ids.size(); ++i) setTaken(ids[i], taken[i].local());

  Outcome v = run({"versions", file});
  ASSERT_EQ(v.exitCode, 0) << v.err;
  for (const std::string& id : ids) {
    const auto out = lines(v.out);
    auto row =
        std::find_if(out.begin(), out.end(), [&](const std::string& l) { return l.ends_with(id); });
    ASSERT_NE(row, out.end()) << id << "\n" << v.out;
    EXPECT_TRUE(contains(*row, "  in 1 snapshot, ")) << *row;
  }

  // Now the same size as the newest version, written at another time: that
  // version is the one that differs, and comes back.
  writeAt(file, "12345", now.add(-kHour));
  const std::string stamp = commands::fileStamp(taken[2]);
  Outcome r = run({"restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(onDrive("docs/ledger (" + stamp + ").txt")), "wxyz!");
  // Now written at the same time as the newest version, in another size.
  writeAt(file, "123456", t2);
  r = run({"restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(onDrive("docs/ledger (" + stamp + ") 2.txt")), "wxyz!");

  // The 14:00 copy is the one made at 14:00:37; the minute before it names
  // the copy before.
  makeDir(onDrive("at"));
  makeDir(onDrive("before"));
  r = run({"restore", file, "-from", commands::minuteText(taken[2]), "-to", onDrive("at")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(onDrive("at/ledger.txt")), "wxyz!");
  r = run({"restore", file, "-from", commands::minuteText(taken[2].add(-kMinute)), "-to",
           onDrive("before")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(onDrive("before/ledger.txt")), "wxyz");
}

// A folder deleted with everything in it is still taken as a folder: restore
// lists the snapshots that hold it, and with -from brings the tree back.
TEST_F(FileDrive, AFolderThatIsGoneIsStillAFolder) {
  writeMachine({}, fileDriveLine());
  write(onDrive("gone/a.txt"), "alpha");
  write(onDrive("gone/sub/b.txt"), "beta");
  ASSERT_EQ(run({"install", "-volume", "R:\\"}).exitCode, 0);
  const std::string id = lastID();
  const Time taken = Time::now().truncate(kMinute).add(-kHour);
  setTaken(id, taken);
  testsupport::removeTree(onDrive("gone"));
  ASSERT_FALSE(exists(onDrive("gone")));

  Outcome choose = run({"restore", onDrive("gone")});
  EXPECT_EQ(choose.exitCode, 1);
  EXPECT_TRUE(contains(choose.err, "is a folder: choose the snapshot from before the mistake"))
      << choose.err;
  EXPECT_TRUE(contains(choose.err, "  " + id)) << choose.err;
  Outcome r = run({"restore", onDrive("gone"), "-from", id});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string restored = onDrive("gone (" + commands::fileStamp(taken) + ")");
  EXPECT_EQ(read(restored + sep() + "a.txt"), "alpha");
  EXPECT_EQ(read(restored + sep() + "sub" + sep() + "b.txt"), "beta");
}

// A file the copy holds but that cannot be read is a clear error, and no
// partial file is left.
TEST_F(FileDrive, AFileThatCannotBeReadInTheCopy) {
  writeMachine({}, fileDriveLine());
  const std::string file = onDrive("docs/report.txt");
  write(file, "kept");
  ASSERT_EQ(run({"install", "-volume", "R:\\"}).exitCode, 0);
  const std::string id = lastID();
  write(file, "changed");
#ifdef _WIN32
  // Another process holding it without sharing.
  const std::string held = deviceOf(id) + "\\docs\\report.txt";
  std::u16string wide = toUtf16(held);
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Outcome r = run({"restore", file});
  CloseHandle(h);
  EXPECT_TRUE(contains(r.err, "open " + held + ": ")) << r.err;
#else
  write(simDir() + "/machine.txt",
        read(simDir() + "/machine.txt") + "Fail\tCall=ReadCopy\tArg=report.txt\n");
  Outcome r = run({"restore", file});
  EXPECT_TRUE(contains(r.err, "read " + deviceOf(id) + "/docs/report.txt: Generic failure"))
      << r.err;
#endif
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(read(file), "changed");
  EXPECT_FALSE(exists(onDrive("docs/report (" + commands::fileStamp(Time::now()) + ").txt")));
}

// A whole folder as one snapshot held it, after a mistake changed and deleted
// files in it: a nested folder, a hidden and a read-only file (and where the
// file system has them, a named stream) come back as a new folder beside the
// original, with their content and last-write times. Without -from the
// command lists the snapshots that hold the folder; a second restore gets
// " 2"; -to puts it elsewhere.
TEST_F(FileDrive, AFolderComesBackWhole) {
  writeMachine({}, fileDriveLine());
  const Time old = Time::now().truncate(kSecond).add(-3 * kHour);
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha"},
                                                                  {"sub/b.txt", "beta"},
                                                                  {"sub/deeper/c.txt", "gamma"},
                                                                  {"hidden.txt", "h"},
                                                                  {"readonly.txt", "r"}};
  for (const auto& [name, text] : files) writeAt(onDrive("docs/" + name), text, old);
#ifdef _WIN32
  SetFileAttributesW(testsupport::wide(onDrive("docs/hidden.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN);
  SetFileAttributesW(testsupport::wide(onDrive("docs/readonly.txt")).c_str(),
                     FILE_ATTRIBUTE_READONLY);
  // Wine has no named streams: where this fails, there is none to check.
  HANDLE stream = e2e::kWine
                      ? INVALID_HANDLE_VALUE
                      : CreateFileW(testsupport::wide(onDrive("docs/a.txt") + ":note").c_str(),
                                    GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // (Under Wine a name with a colon makes a plain file: no stream there.)
  const bool streams = stream != INVALID_HANDLE_VALUE && !e2e::kWine;
  if (streams) {
    DWORD put = 0;
    WriteFile(stream, "n", 1, &put, nullptr);
    CloseHandle(stream);
  }
  writeAt(onDrive("docs/a.txt"), "alpha", old);
#endif
  ASSERT_EQ(run({"install", "-volume", "R:\\"}).exitCode, 0);
  const std::string id = lastID();
  const Time taken = Time::now().truncate(kMinute).add(-kHour);
  setTaken(id, taken);
  // The mistake.
  write(onDrive("docs/a.txt"), "ENCRYPTED");
  remove(onDrive("docs/sub/b.txt"));

  Outcome choose = run({"restore", onDrive("docs")});
  EXPECT_EQ(choose.exitCode, 1);
  EXPECT_TRUE(contains(choose.err, "is a folder: choose the snapshot from before the mistake"))
      << choose.err;
  EXPECT_TRUE(contains(choose.err, "  " + id)) << choose.err;

  Outcome r = run({"restore", onDrive("docs"), "-from", id});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string restored = onDrive("docs (" + commands::fileStamp(taken) + ")");
  for (const auto& [name, text] : files) {
    const std::string path = restored + sep() + onDrive(name).substr(drive_.size());
    EXPECT_EQ(read(path), text) << name;
    EXPECT_EQ(lastWrite(path), old) << name;
  }
  EXPECT_TRUE(contains(r.out, "restored 5 files (")) << r.out;
  EXPECT_TRUE(contains(r.out, " to " + restored + "\n")) << r.out;
#ifdef _WIN32
  // As the copy has them (the stand-in's copies under Wine keep none).
  for (const char* name : {"hidden.txt", "readonly.txt"}) {
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY;
    const DWORD was =
        GetFileAttributesW(testsupport::wide(deviceOf(id) + "\\docs\\" + name).c_str());
    const DWORD is = GetFileAttributesW(testsupport::wide(restored + "\\" + name).c_str());
    EXPECT_EQ(is & kept, was & kept) << name;
    if ((was & kept) == 0) std::printf("  (the copy kept no attribute on %s here)\n", name);
  }
  if (streams) {
    EXPECT_EQ(read(restored + "\\a.txt:note"), "n");
  }
#endif
  EXPECT_EQ(read(onDrive("docs/a.txt")), "ENCRYPTED");  // nothing that exists is touched

  Outcome again = run({"restore", onDrive("docs"), "-from", id});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(read(restored + " 2" + sep() + "a.txt"), "alpha");
  makeDir(onDrive("elsewhere"));
  Outcome to = run({"restore", onDrive("docs"), "-from", id, "-to", onDrive("elsewhere")});
  ASSERT_EQ(to.exitCode, 0) << to.err;
  EXPECT_EQ(read(onDrive("elsewhere/docs/sub/deeper/c.txt")), "gamma");
#ifdef _WIN32
  // Read-only files would outlive the test's clean-up under Wine.
  for (const std::string& folder :
       {onDrive("docs"), restored, restored + " 2", onDrive("elsewhere/docs")}) {
    SetFileAttributesW(testsupport::wide(folder + "\\readonly.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
#endif
}

// What a folder's restore leaves out or cannot do, each named: a link inside
// the copy (natively; Wine cannot make links); a file that cannot be read (the
// rest is restored, exit status 1); too little room, refused before anything is
// written; a folder of the new tree swapped for a link to elsewhere while it
// is made (natively, through the stand-in's hook), which changes nothing
// outside the new tree.
TEST_F(FileDrive, WhatAFolderRestoreLeavesOutIsNamed) {
  writeMachine({}, fileDriveLine());
  write(onDrive("work/a.txt"), "alpha");
  write(onDrive("work/sub/b.txt"), "beta");
  const std::string outside = root_ + sep() + "outside";
  makeDir(outside);
  const bool links = testsupport::plantLink(outside, onDrive("work/to outside"), true);
  ASSERT_EQ(run({"install", "-volume", "R:\\"}).exitCode, 0);
  const std::string id = lastID();

  // A file of the copy that cannot be read.
  const std::string machine = read(simDir() + "/machine.txt");
#ifdef _WIN32
  const std::string held = deviceOf(id) + "\\work\\sub\\b.txt";
  HANDLE h = CreateFileW(testsupport::wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Outcome r = run({"restore", onDrive("work"), "-from", id});
  CloseHandle(h);
#else
  write(simDir() + "/machine.txt", machine + "Fail\tCall=ReadCopy\tArg=b.txt\n");
  Outcome r = run({"restore", onDrive("work"), "-from", id});
  write(simDir() + "/machine.txt", machine);
#endif
  EXPECT_EQ(r.exitCode, 1);
  const std::string sub = std::string("sub") + sep() + "b.txt";
  EXPECT_TRUE(contains(r.err, "could not restore " + sub + ": ")) << r.err;
  EXPECT_TRUE(contains(r.err, "error: 1 file (4 bytes) could not be restored; the rest is in "))
      << r.err;
  EXPECT_TRUE(contains(r.out, "restored 1 of 2 files (5 bytes of 9 bytes) from the snapshot of "))
      << r.out << r.err;
  EXPECT_TRUE(contains(logLines().back(), "; not restored: 1 file (4 bytes)")) << logLines().back();
  if (links) {
    EXPECT_TRUE(contains(r.out, "; 1 link not restored: to outside")) << r.out;
  } else {
    std::printf("  (no link could be planted here: Wine makes none)\n");
  }
  EXPECT_TRUE(platform::folderEntries(outside)->empty());

#ifndef _WIN32
  // Too little room: refused, nothing made. On the copy's own drive the
  // snapshots keep 4 GB to grow into; another drive needs the data alone.
  const std::vector<std::string> before = *platform::folderEntries(onDrive(""));
  const uint64_t margin = uint64_t{4} << 30;
  struct Room {
    uint64_t free;
    bool elsewhere;  // -to a folder outside the drive
    std::string refusal;
  } rooms[] = {
      {3, false,
       "has room for 3 bytes and the folder needs 9 bytes, with 4.0 GB left free for the drive's "
       "snapshots: nothing was restored"},
      {margin + 8, false,
       "has room for 4.0 GB and the folder needs 9 bytes, with 4.0 GB left free for the drive's "
       "snapshots: nothing was restored"},
      {margin + 9, false, ""},
      {3, true, ""},  // the drive of the copy is full, the other is not
  };
  for (const Room& c : rooms) {
    SCOPED_TRACE(c.free);
    std::string full = machine;
    full.replace(full.find("\tSim.Root="), 0, "\tSim.FreeBytes=" + std::to_string(c.free));
    write(simDir() + "/machine.txt", full);
    const std::string other = root_ + "/other-drive";
    if (c.elsewhere) makeDir(other);
    Outcome room = c.elsewhere ? run({"restore", onDrive("work"), "-from", id, "-to", other})
                               : run({"restore", onDrive("work"), "-from", id});
    if (c.refusal.empty()) {
      EXPECT_EQ(room.exitCode, 0) << room.err;
      EXPECT_TRUE(contains(room.out, "restored 2 files (")) << room.out << room.err;
    } else {
      EXPECT_EQ(room.exitCode, 1);
      EXPECT_TRUE(contains(room.err, c.refusal)) << room.err;
      EXPECT_EQ(*platform::folderEntries(onDrive("")), before);
    }
  }
  write(simDir() + "/machine.txt", machine);

  // What did not come back is counted: a subfolder the restore could not
  // list (its files measured before), one not even the measure could list
  // (of unknown size), and a full drive, which stops at its first file.
  const std::string into = root_ + "/partial";
  struct Partial {
    std::string failLine;
    std::vector<std::string> said;  // in the output, the error or the log
  } partials[] = {
      {"Fail\tCall=ListCopy\tArg=/sub\tSkip=1",
       {"restored 1 of 2 files (5 bytes of 9 bytes) from the snapshot of ",
        "; not restored: 1 file (4 bytes)", "could not restore sub: list ",
        "error: 1 file (4 bytes) could not be restored; the rest is in "}},
      {"Fail\tCall=ListCopy\tArg=/sub",
       {"restored 1 of at least 1 files (5 bytes of at least 5 bytes) from the snapshot of ",
        "; not restored: what 1 folder that could not be listed held (of unknown size)",
        "error: what 1 folder that could not be listed held (of unknown size) could not be "
        "restored; the rest is in "}},
      {"Fail\tCall=DiskFull\tArg=a.txt",
       {"restore stopped: restored ", "then the drive of ", " is full (write ",
        "that file was not kept: "}},
  };
  for (const Partial& c : partials) {
    SCOPED_TRACE(c.failLine);
    testsupport::removeTree(into);
    makeDir(into);
    write(simDir() + "/machine.txt", machine + c.failLine + "\n");
    Outcome partial = run({"restore", onDrive("work"), "-from", id, "-to", into});
    EXPECT_EQ(partial.exitCode, 1);
    const std::string all = partial.out + partial.err + logLines().back();
    for (const std::string& text : c.said) EXPECT_TRUE(contains(all, text)) << text << "\n" << all;
  }
  EXPECT_FALSE(exists(into + "/work/a.txt")) << "the file the full drive met is not kept";
  write(simDir() + "/machine.txt", machine);

  // A folder of the new tree swapped for a link to elsewhere as it is made.
  const std::string elsewhere = root_ + "/elsewhere";
  makeDir(elsewhere);
  write(simDir() + "/machine.txt",
        machine + "Fail\tCall=SwapFolder\tArg=/sub\tText=" + elsewhere + "\n");
  Outcome swapped = run({"restore", onDrive("work"), "-from", id, "-to", outside});
  EXPECT_EQ(swapped.exitCode, 1);
  EXPECT_TRUE(contains(swapped.err, "could not restore sub: open the new folder ")) << swapped.err;
  EXPECT_TRUE(platform::folderEntries(elsewhere)->empty());
  EXPECT_EQ(read(outside + "/work/a.txt"), "alpha");
#endif
}

// The folder a restore writes into is the one it found: a folder on the way
// swapped for a link to elsewhere once the restore has found it changes
// nothing (natively, through the stand-in's hook; Wine makes no links). A
// folder reached through a link is restored into, not refused. A private
// file comes back private.
TEST_F(FileDrive, TheFolderFoundIsTheFolderWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no links or junctions to swap in";
#else
  writeMachine({}, fileDriveLine());
  const std::string file = onDrive("home/docs/secret.txt");
  write(file, "kept");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  write(onDrive("keep/b.txt"), "beta");
  ASSERT_EQ(run({"install", "-volume", "R:\\"}).exitCode, 0);
  write(file, "changed");
  const std::string id = lastID();
  // What the swap would lead to: a folder the user may not write.
  const std::string elsewhere = root_ + "/startup";
  makeDir(elsewhere + "/docs");
  const std::string machine = read(simDir() + "/machine.txt");
  write(simDir() + "/machine.txt",
        machine + "Fail\tCall=SwapPath\tArg=" + onDrive("home") + "\tText=" + elsewhere + "\n");
  Outcome r = run({"restore", file, "-from", id});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(platform::folderEntries(elsewhere + "/docs")->empty());
  std::vector<std::string> made = *platform::folderEntries(onDrive("home.moved/docs"));
  ASSERT_EQ(made.size(), 2u) << r.out;
  const std::string copyName = made[0] == "secret.txt" ? made[1] : made[0];
  const std::string copyPath = onDrive("home.moved/docs/" + copyName);
  EXPECT_EQ(read(copyPath), "kept");
  struct stat st {};
  ASSERT_EQ(::stat(copyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Through a link to the folder: restored into the folder it leads to.
  write(simDir() + "/machine.txt", machine);
  ASSERT_EQ(::symlink(onDrive("keep").c_str(), (root_ + "/shortcut").c_str()), 0);
  r = run({"restore", root_ + "/shortcut/b.txt", "-from", id});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(platform::folderEntries(onDrive("keep"))->size(), 2u);
#endif
}

// A name with a stream suffix would make a stream of an existing file, not a
// new file: refused before anything is read or made.
TEST_F(FileDrive, NamesWithAStreamSuffixAreRefused) {
  writeMachine({}, fileDriveLine());
  write(onDrive("docs/a.txt"), "alpha");
  ASSERT_EQ(run({"install", "-volume", "R:\\"}).exitCode, 0);
  makeDir(onDrive("out"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"restore", onDrive("docs/a.txt:s")},
       "error: restore " + onDrive("docs/a.txt:s") +
           " names a stream of a file (a.txt:s): give a name without \":\"\n"},
      {{"restore", onDrive("docs/a.txt"), "-to", onDrive("out:s")},
       "error: -to " + onDrive("out:s") +
           " names a stream of a file (out:s): give a name without \":\"\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(platform::folderEntries(onDrive("docs"))->size(), 1u);
  EXPECT_TRUE(platform::folderEntries(onDrive("out"))->empty());
}

// Every wrong path and argument gets an answer that says what to do, and the
// paths that can work do: a deleted folder told as one, a file whose folder
// went too, -to a folder still to be made or a file, the drive's root, a
// file now replaced by a folder of its name, and the arguments of restore,
// status and check.
TEST_F(FileDrive, WrongPathsAndArgumentsGetPlainAnswers) {
  writeMachine({}, fileDriveLine());
  write(onDrive("docs/a.txt"), "alpha");
  write(onDrive("docs/b.txt"), "beta");
  write(onDrive("attr/sub/normal.txt"), "normal");
  write(onDrive("gone/x.txt"), "x");
  ASSERT_EQ(run({"install", "-volume", "R:\\"}).exitCode, 0);
  const std::string id = lastID();
  testsupport::removeTree(onDrive("attr/sub"));
  testsupport::removeTree(onDrive("gone"));
  remove(onDrive("docs/b.txt"));
  makeDir(onDrive("docs/b.txt"));  // a folder where the file was
  const std::string root = drive_.substr(0, drive_.size() - 1) + (e2e::kWine ? "\\" : "");
  const std::string rootFolder = e2e::kWine ? "drive R" : "drive";
  const std::string bare = id.substr(1, 36);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;  // in the error or, for a success, the output
  } cases[] = {
      {{"versions", onDrive("gone")},
       1,
       "error: " + onDrive("gone") +
           " was a folder; versions takes a file. The snapshots that hold it, newest first:"},
      {{"restore", onDrive("attr/sub/normal.txt")},
       1,
       "error: the folder of " + onDrive("attr/sub/normal.txt") +
           " is gone too: restore the file into another folder with -to FOLDER, or restore the "
           "folder itself"},
      {{"restore", onDrive("docs/a.txt"), "-from", id, "-to", onDrive("new/deeper")},
       0,
       "; made the folders of " + onDrive("new/deeper") + "\n"},
      {{"restore", onDrive("docs/a.txt"), "-to", onDrive("docs/a.txt")},
       1,
       "error: " + onDrive("docs/a.txt") + " is not a folder\n"},
      {{"restore", root, "-from", id},
       1,
       "error: " + root + " is the root of its drive: restore it into a folder with -to FOLDER\n"},
      {{"restore", root, "-from", id, "-to", onDrive("whole")}, 0, "restored 4 files ("},
      {{"restore", onDrive("docs/b.txt"), "-from", id}, 0, "restored " + onDrive("docs/b.txt")},
      {{"restore", onDrive("docs/a.txt"), "-from", bare},
       1,
       "error: -from takes a snapshot ID in braces, as list shows it: " + id + "\n"},
      {{"restore", onDrive("docs/a.txt"), "-from", "+026-12-14 15:00"},
       1,
       "error: -from takes a snapshot ID ({...}) or a local time as \"YYYY-MM-DD HH:MM\", not "
       "\"+026-12-14 15:00\"\n"},
      {{"restore", onDrive("docs/a.txt"), "-from", id, "-FROM", id},
       1,
       "error: -from is given twice; usage: "},
      {{"restore", onDrive("docs/a.txt"), "-From", id, "-TO", onDrive("new")}, 0, "restored "},
      {{"status", "-json", "extra"},
       1,
       "error: status takes no arguments but -json, not \"extra\"\n"},
      {{"check", "extra"}, 3, "SORVANE SNAPSHOTS UNKNOWN - unexpected argument \"extra\""},
      {{"check", "-Warning-Hours", "2", "-critical-hours=5"}, 0, "SORVANE SNAPSHOTS OK - "},
      {{"check", "-warning-hours", "2", "-warning-hours", "3"},
       3,
       "SORVANE SNAPSHOTS UNKNOWN - -warning-hours is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const std::string& said = c.exitCode == 0 || c.args[0] == "check" ? r.out : r.err;
    EXPECT_TRUE(contains(said, c.says)) << said;
  }
  EXPECT_EQ(read(onDrive("new/deeper/a.txt")), "alpha");
  EXPECT_EQ(read(onDrive("new/a.txt")), "alpha");
  EXPECT_EQ(read(onDrive("whole/" + rootFolder + "/attr/sub/normal.txt")), "normal");
  // Beside the folder that took its name, the file as the snapshot held it.
  const std::vector<std::string> docs = *platform::folderEntries(onDrive("docs"));
  ASSERT_EQ(docs.size(), 3u) << testing::PrintToString(docs);
  auto restoredB = std::find_if(docs.begin(), docs.end(),
                                [](const std::string& n) { return n.starts_with("b ("); });
  ASSERT_NE(restoredB, docs.end());
  EXPECT_EQ(read(onDrive("docs/" + *restoredB)), "beta");
}

// A path longer than Windows' old 260-character limit works like any other.
TEST_F(FileDrive, APathPastTheOldLimit) {
  if (e2e::kWine) {
    GTEST_SKIP() << "Wine's GetFinalPathNameByHandleW fails (error 234) past 260 characters";
  }
  writeMachine({}, fileDriveLine());
  std::string deep = "docs";
  while (onDrive(deep).size() < 300) deep += "/a-folder-with-a-long-name";
  const std::string file = onDrive(deep + "/report.txt");
  write(file, "one");
  ASSERT_EQ(run({"install", "-volume", "R:\\"}).exitCode, 0);
  write(file, "two!");
  Outcome v = run({"versions", file});
  ASSERT_EQ(v.exitCode, 0) << v.err;
  EXPECT_TRUE(contains(v.out, lastID())) << v.out;
  Outcome r = run({"restore", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(platform::folderEntries(onDrive(deep))->size(), 2u);
}

// A path on a drive that has no copies, and a folder, are clear errors.
TEST_F(FileDrive, PathsThatHoldNoFile) {
  writeMachine({}, fileDriveLine());
  makeDir(onDrive("docs"));
  Outcome r = run({"versions", onDrive("docs/none.txt")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "is on a drive with no snapshots")) << r.err;
  r = run({"versions", onDrive("docs")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "is a folder; versions takes a file")) << r.err;
  r = run({"versions"});
  EXPECT_EQ(r.err, "error: usage: sorvane-snapshots versions PATH\n");
  r = run({"restore", onDrive("docs/none.txt"), "-to"});
  EXPECT_TRUE(r.err.starts_with("error: -to needs a value; usage: ")) << r.err;
}

}  // namespace

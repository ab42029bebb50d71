// What changed in a folder's tree: `changes` between the snapshots of three
// runs and against the folder now, on the drive whose simulated copies keep
// its files (natively a folder, under Wine drive R: with the real .exe).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "e2e/e2e_support.h"
#include "e2e/file_drive.h"
#include "test_support.h"
#include "window.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using e2e::contains;
using e2e::lines;
using e2e::Outcome;

class Changes : public e2e::FileDrive {
 protected:
  // A snapshot dated `hoursAgo`.
  std::string snapshot(int hoursAgo) {
    taken_.push_back(now_.add(-hoursAgo * kHour).local());
    return snapshotAt(taken_.back());
  }
  // The summary line of a report, as the program words it.
  std::string summary(int changed, int added, int deleted, int moved, const std::string& folder,
                      const std::string& from, const std::string& to) const {
    return format("%d changed, %d added, %d deleted, %d moved in %s between %s and %s", changed,
                  added, deleted, moved, folder, from, to);
  }
  std::string at(size_t copy) const { return when(taken_[copy], Time::now()); }
  // The entry line of `path` in a report, or "" when it has none.
  static std::string entryOf(const std::string& out, const std::string& path) {
    for (const std::string& line : lines(out)) {
      if (contains(line, "  " + path + "  ")) return line;
    }
    return "";
  }
  // "m50/f007.txt" and the like.
  static std::string fileOf(int folder, int i, const std::string& extra) {
    const std::string n = std::to_string(1000 + i).substr(1);
    return "m" + std::to_string(folder) + "/f" + n + ".txt" + extra;
  }
  static std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  const Time now_ = Time::now().truncate(kMinute);
  const Time old_ = Time::now().truncate(kSecond).add(-10 * kHour);
  std::vector<Time> taken_;
};

// Files edited, added and deleted across three runs: each pair, a time for
// -from, and the newest snapshot against the folder now.
TEST_F(Changes, BetweenEachPairOfSnapshotsAndNow) {
  writeMachine({}, fileDriveLine());
  const std::string work = onDrive("work");
  for (const char* name : {"a.txt", "b.txt", "keep.txt", "sub/c.txt"}) {
    writeAt(onDrive(std::string("work/") + name), "alpha", old_);
  }
  const std::string id0 = snapshot(3);
  writeAt(onDrive("work/a.txt"), "alpha 2", old_.add(kHour));
  writeAt(onDrive("work/new.txt"), "new", old_.add(kHour));
  remove(onDrive("work/b.txt"));
  const std::string id1 = snapshot(2);
  writeAt(onDrive("work/sub/c.txt"), "alpha", old_.add(2 * kHour));  // the time alone
  writeAt(onDrive("work/sub/deep/d.txt"), "delta", old_.add(2 * kHour));
  remove(onDrive("work/new.txt"));
  const std::string id2 = snapshot(1);
  remove(onDrive("work/keep.txt"));

  Outcome r = run({"changes", work, "-from", id0, "-to", id1});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lines(r.out)[0], summary(1, 1, 1, 0, work, at(0), at(1))) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, "a.txt"), "changed")) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, "a.txt"), "5 bytes -> 7 bytes")) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, "new.txt"), "added")) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, "b.txt"), "deleted")) << r.out;
  EXPECT_EQ(entryOf(r.out, "keep.txt"), "") << r.out;

  const std::string c = std::string("sub") + sep() + "c.txt";
  const std::string d = std::string("sub") + sep() + "deep" + sep() + "d.txt";
  r = run({"changes", work, "-from", id1, "-to", id2});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The new folder and its file are both added.
  EXPECT_EQ(lines(r.out)[0], summary(1, 2, 1, 0, work, at(1), at(2))) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, c), "changed")) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, d), "added")) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, "new.txt"), "deleted")) << r.out;

  // -from a minute on the local clock, -to an ID in lower case.
  r = run({"changes", work, "-from", commands::minuteText(taken_[0]), "-to", toLower(id2)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lines(r.out)[0], summary(2, 2, 1, 0, work, at(0), at(2))) << r.out;

  // Defaults: the newest snapshot against now.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"changes", work}, {"CHANGES", work, "-TO", "Now"}}) {
    r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out)[0], summary(0, 0, 1, 0, work, at(2), "now")) << r.out;
    EXPECT_TRUE(contains(entryOf(r.out, "keep.txt"), "deleted")) << r.out;
  }

  // One JSON object with every entry.
  r = run({"changes", work, "-from", id0, "-to", id1, "-json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\"schema\":1,\"folder\":" + jsonString(work))) << r.out;
  EXPECT_TRUE(contains(r.out, "\"from\":{\"snapshot\":\"" + id0 + "\",")) << r.out;
  EXPECT_TRUE(contains(r.out,
                       "\"counts\":{\"changed\":1,\"added\":1,\"deleted\":1,\"moved\":0},"
                       "\"warning\":null,"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "{\"change\":\"deleted\",\"path\":" +
                                  jsonString(onDrive("work/b.txt")) + ",\"old_path\":null,"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\"unreadable\":[]}\n")) << r.out;

  // Nothing but one line in log.txt per comparison, none on the console.
  EXPECT_FALSE(contains(r.out, "changes: "));
  auto log = logLines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("changes: "); }),
            6);
  EXPECT_EQ(log.back(), "changes: " + summary(1, 1, 1, 0, work, at(0), at(1)));
}

// A file renamed and a folder moved keep their file IDs across the copies:
// reported as moved, the moved folder's files not at all.
TEST_F(Changes, RenamesAndMovedFoldersKeepTheirFileIds) {
  if (e2e::kWine) {
    GTEST_SKIP() << "under Wine the stand-in's copies are plain folders, each file with an ID "
                    "of its own: a rename there is a deletion and an addition";
  }
  writeMachine({}, fileDriveLine());
  const std::string work = onDrive("work");
  writeAt(onDrive("work/c.txt"), "gamma", old_);
  writeAt(onDrive("work/old/e.txt"), "epsilon", old_);
  makeDir(onDrive("work/sub"));
  const std::string id0 = snapshot(2);
  ASSERT_EQ(std::rename(onDrive("work/c.txt").c_str(), onDrive("work/c2.txt").c_str()), 0);
  ASSERT_EQ(std::rename(onDrive("work/old").c_str(), onDrive("work/sub/old2").c_str()), 0);
  const std::string id1 = snapshot(1);
  ASSERT_EQ(std::rename(onDrive("work/c2.txt").c_str(), onDrive("work/C3.TXT").c_str()), 0);

  Outcome r = run({"changes", work, "-from", id0, "-to", id1});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lines(r.out)[0], summary(0, 0, 0, 2, work, at(0), at(1))) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, "c2.txt"), "moved from c.txt")) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, "sub/old2"), "moved from old")) << r.out;
  EXPECT_EQ(entryOf(r.out, "sub/old2/e.txt"), "") << r.out;
  // Against now, by the live files' IDs.
  r = run({"changes", work});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lines(r.out)[0], summary(0, 0, 0, 1, work, at(1), "now")) << r.out;
  EXPECT_TRUE(contains(entryOf(r.out, "C3.TXT"), "moved from c2.txt")) << r.out;
}

// The hint of mass encryption at the rule's edge: 50 files given one new
// extension, and 49 in a folder of 100 (under half of it).
TEST_F(Changes, AMassRewriteIsSaidOnceAtTheTop) {
  writeMachine({}, fileDriveLine());
  for (const int rewritten : {50, 49}) {
    for (int i = 0; i < 100; ++i) {
      writeAt(onDrive(fileOf(rewritten, i, "")), "plain", old_);
    }
  }
  const std::string id0 = snapshot(2);
  for (const int rewritten : {50, 49}) {
    for (int i = 0; i < rewritten; ++i) {
      // As such programs do: a new file, the old one deleted.
      writeAt(onDrive(fileOf(rewritten, i, ".locked")), "xxxxxxxx", old_.add(kHour));
      remove(onDrive(fileOf(rewritten, i, "")));
    }
  }
  const std::string id1 = snapshot(1);
  const std::string at50 = onDrive("m50"), at49 = onDrive("m49");
  Outcome r = run({"changes", at50, "-from", id0, "-to", id1});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string warning = format(
      "50 files were rewritten and given the extension .locked between %s and %s: if nobody here "
      "did this, disconnect this computer from the network and have it checked; \"restore %s "
      "-from\" the snapshot before it brings the folder back.",
      at(0), at(1), at50);
  auto out = lines(r.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], warning);
  EXPECT_EQ(out[2], summary(0, 50, 50, 0, at50, at(0), at(1)));
  EXPECT_EQ(std::count(out.begin(), out.end(), warning), 1);
  r = run({"changes", at50, "-from", id0, "-to", id1, "-json"});
  EXPECT_TRUE(contains(r.out, ",\"warning\":" + jsonString(warning) + ","));

  r = run({"changes", at49, "-from", id0, "-to", id1});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lines(r.out)[0], summary(0, 49, 49, 0, at49, at(0), at(1))) << r.out;
  EXPECT_FALSE(contains(r.out, "rewritten")) << r.out;
}

// Wrong paths and arguments get plain answers, and nothing is compared.
TEST_F(Changes, WrongPathsAndArgumentsGetPlainAnswers) {
  writeMachine({}, fileDriveLine());
  const std::string work = onDrive("work");
  writeAt(onDrive("work/a.txt"), "alpha", old_);
  const std::string id0 = snapshot(2);
  const std::string id1 = snapshot(1);
  const std::string usage =
      "usage: sorvane-snapshots changes FOLDER [-from ID|\"YYYY-MM-DD HH:MM\"] "
      "[-to ID|\"YYYY-MM-DD HH:MM\"|now] [-all] [-json]";
  const std::string a = onDrive("work/a.txt"), gone = onDrive("nowhere");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"changes"}, usage},
      {{"changes", work, "-since", id0}, "unknown option -since; " + usage},
      {{"changes", work, "-from"}, "-from needs a value; " + usage},
      {{"changes", work, "-json", "-JSON"}, "-json is given twice; " + usage},
      {{"changes", work, gone}, "one folder at a time, not also \"" + gone + "\"; " + usage},
      {{"changes", work, "-from", "yesterday"},
       "-from takes a snapshot ID ({...}) or a local time as \"YYYY-MM-DD HH:MM\", not "
       "\"yesterday\""},
      {{"changes", work, "-to", "2000-01-01 00:00"},
       "no snapshot of the drive of " + work + " was taken at or before 2000-01-01 00:00"},
      {{"changes", work, "-from", id1, "-to", id0},
       "-to names the snapshot of " + at(0) + ", which is older than the one -from names (" +
           at(1) + "): give the earlier one with -from"},
      {{"changes", a},
       a + " is a file; changes compares a folder (\"sorvane-snapshots versions " + a +
           "\" shows the versions of a file)"},
      {{"changes", gone}, gone + " is not there now, and no snapshot holds a folder of that name"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
}

// A folder of a copy that cannot be listed is named at the end, exit 1; the
// rest is compared.
TEST_F(Changes, AFolderThatCannotBeListedIsNamed) {
  writeMachine({}, fileDriveLine());
  const std::string work = onDrive("work");
  writeAt(onDrive("work/a.txt"), "alpha", old_);
  writeAt(onDrive("work/locked/b.txt"), "beta", old_);
  const std::string id0 = snapshot(1);
  remove(onDrive("work/a.txt"));
  remove(onDrive("work/locked/b.txt"));
#ifdef _WIN32
  // Another process holding the copy's folder without sharing.
  const std::string held = deviceOf(id0) + "\\work\\locked";
  HANDLE h = CreateFileW(testsupport::wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Outcome r = run({"changes", work});
  CloseHandle(h);
#else
  write(simDir() + "/machine.txt",
        read(simDir() + "/machine.txt") + "Fail\tCall=ListCopy\tArg=/work/locked\n");
  Outcome r = run({"changes", work});
#endif
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lines(r.out)[0], summary(0, 0, 1, 0, work, at(0), "now")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nCould not be read (1):\n  " + onDrive("work/locked") + ": "))
      << r.out;
  EXPECT_EQ(r.err, "error: 1 entry could not be read (named above); the rest was compared\n");
}

}  // namespace

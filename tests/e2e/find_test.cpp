// Where a lost file is: `find` across the snapshots of three runs, on the
// drive whose simulated copies keep its files (natively a folder, under Wine
// drive R: with the real .exe).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/format.h"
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

class Find : public e2e::FileDrive {
 protected:
  // Three snapshots: budget.xlsx deleted after the first, report1.txt
  // changed after it, report3.txt new in the last; Report2.txt deleted since.
  void SetUp() override {
    FileDrive::SetUp();
    if (IsSkipped()) return;
    writeMachine({}, fileDriveLine());
    const Time old = Time::now().truncate(kSecond).add(-10 * kHour);
    writeAt(onDrive("docs/report1.txt"), "one", old);
    writeAt(onDrive("docs/Report2.txt"), "two", old);
    writeAt(onDrive("docs/sub/notes.txt"), "notes", old);
    writeAt(onDrive("old/budget.xlsx"), "budget", old);
    ids_.push_back(snapshot(3));
    remove(onDrive("old/budget.xlsx"));
    writeAt(onDrive("docs/report1.txt"), "one, longer", old.add(kHour));
    ids_.push_back(snapshot(2));
    writeAt(onDrive("docs/report3.txt"), "three", old.add(2 * kHour));
    ids_.push_back(snapshot(1));
    remove(onDrive("docs/Report2.txt"));
  }
  std::string snapshot(int hoursAgo) {
    taken_.push_back(Time::now().truncate(kMinute).add(-hoursAgo * kHour).local());
    return snapshotAt(taken_.back());
  }
  // The two lines under a path found.
  static std::vector<std::string> linesOf(const std::string& out, const std::string& path) {
    auto all = lines(out);
    auto at = std::find(all.begin(), all.end(), path);
    if (at == all.end() || all.end() - at < 3) return {};
    return {*(at + 1), *(at + 2)};
  }
  std::string fileLines(const std::string& path, const std::string& now, int versions, int holding,
                        size_t newest) const {
    return format(
        "    file, %s; %d %s in %d of 3 snapshots; newest snapshot holding it: %s %s\n"
        "    sorvane-snapshots versions \"%s\"",
        now, versions, versions == 1 ? "version" : "versions", holding,
        when(taken_[newest], Time::now()), ids_[newest], path);
  }
  static std::string joined(const std::vector<std::string>& two) {
    return two.size() == 2 ? two[0] + "\n" + two[1] : "";
  }

  std::vector<std::string> ids_;
  std::vector<Time> taken_;
};

// A file that only the oldest snapshot holds, found by a name in another case
// from a folder of the drive, without -in: the whole drive is searched.
TEST_F(Find, AFileThatOnlyAnOlderSnapshotHolds) {
  const std::string budget = onDrive("old/budget.xlsx");
  Outcome r = runIn(onDrive("docs/sub"), {"find", "BUDGET.XLSX"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out[0].starts_with("Names matching \"BUDGET.XLSX\" in ")) << r.out;
  EXPECT_TRUE(out[0].ends_with(" and every folder below it, in the 3 snapshots of its drive:"))
      << r.out;
  EXPECT_EQ(joined(linesOf(r.out, budget)), fileLines(budget, "gone now", 1, 1, 0)) << r.out;
  EXPECT_EQ(out.back(), "1 path found in 3 snapshots.") << r.out;

  Outcome none = run({"find", "nothing*", "-in", onDrive("docs")});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(lines(none.out).back(), "No name matching \"nothing*\" in the snapshots.");

  // One line in log.txt for each, none on the console.
  auto log = logLines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("find \""); }),
            2);
  EXPECT_FALSE(contains(r.out, "find \"BUDGET"));
}

// `?` stands for one character, names match in any case, -in narrows the
// search, and -thorough finds the same.
TEST_F(Find, PatternsAndTheFolderSearched) {
  const std::string r1 = onDrive("docs/report1.txt"), r2 = onDrive("docs/Report2.txt"),
                    r3 = onDrive("docs/report3.txt");
  for (const char* mode : {"", "-thorough"}) {
    std::vector<std::string> args = {"find", "report?.txt", "-in", onDrive("docs")};
    if (*mode) args.push_back(mode);
    Outcome r = run(args);
    SCOPED_TRACE(mode);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out)[0], "Names matching \"report?.txt\" in " + onDrive("docs") +
                                   " and every folder below it, in the 3 snapshots of its drive" +
                                   (*mode ? ", every folder listed:" : ":"));
    EXPECT_EQ(joined(linesOf(r.out, r1)), fileLines(r1, "exists now", 2, 3, 2)) << r.out;
    EXPECT_EQ(joined(linesOf(r.out, r2)), fileLines(r2, "gone now", 1, 3, 2)) << r.out;
    EXPECT_EQ(joined(linesOf(r.out, r3)), fileLines(r3, "exists now", 1, 1, 2)) << r.out;
    EXPECT_LT(r.out.find(r1), r.out.find(r2));
    EXPECT_LT(r.out.find(r2), r.out.find(r3));
    EXPECT_EQ(lines(r.out).back(), "3 paths found in 3 snapshots.");
  }
  Outcome sub = run({"find", "*.TXT", "-in", onDrive("docs/sub")});
  ASSERT_EQ(sub.exitCode, 0) << sub.err;
  EXPECT_EQ(joined(linesOf(sub.out, onDrive("docs/sub/notes.txt"))),
            fileLines(onDrive("docs/sub/notes.txt"), "exists now", 1, 3, 2))
      << sub.out;
  EXPECT_FALSE(contains(sub.out, "report")) << sub.out;
  // A folder found: restore it from the newest snapshot that holds it.
  Outcome folder = run({"find", "o?d", "-in", drive_});
  ASSERT_EQ(folder.exitCode, 0) << folder.err;
  const std::string old = onDrive("old");
  EXPECT_EQ(joined(linesOf(folder.out, old)),
            format("    folder, exists now; in 3 of 3 snapshots; newest snapshot holding it: %s "
                   "%s\n    sorvane-snapshots restore \"%s\" -from %s",
                   when(taken_[2], Time::now()), ids_[2], old, ids_[2]))
      << folder.out;
}

// A folder of the newest snapshot that cannot be read is named at the end,
// exit 1; the rest is searched.
TEST_F(Find, AFolderThatCannotBeReadIsNamed) {
#ifdef _WIN32
  // Another process holding the newest copy's folder without sharing.
  const std::string held = deviceOf(ids_[2]) + "\\docs\\sub";
  HANDLE h = CreateFileW(testsupport::wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Outcome r = run({"find", "*.txt", "-in", onDrive("docs")});
  CloseHandle(h);
  const std::string in = "(in 1 snapshot)";
#else
  write(simDir() + "/machine.txt",
        read(simDir() + "/machine.txt") + "Fail\tCall=ListCopy\tArg=/docs/sub\n");
  Outcome r = run({"find", "*.txt", "-in", onDrive("docs")});
  const std::string in = "(in 3 snapshots)";
#endif
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(linesOf(r.out, onDrive("docs/report1.txt")).empty()) << r.out;
  const size_t named = r.out.find("\nCould not be read; what they held was not searched:\n    " +
                                  onDrive("docs/sub") + ": ");
  ASSERT_NE(named, std::string::npos) << r.out;
  EXPECT_TRUE(contains(r.out.substr(named), in)) << r.out;
  EXPECT_EQ(r.err,
            "error: 1 folder or file could not be read in the snapshots (named above); the rest "
            "was searched\n");
}

// Wrong arguments get plain answers.
TEST_F(Find, WrongArgumentsGetPlainAnswers) {
  const std::string usage = "usage: sorvane-snapshots find PATTERN [-in FOLDER] [-thorough]";
  const std::string file = onDrive("docs/report1.txt");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"find"}, usage},
      {{"find", "x", "-deep"}, "unknown option -deep; " + usage},
      {{"find", "x", "-in"}, "-in needs a value; " + usage},
      {{"find", "x", "-thorough", "-THOROUGH"}, "-thorough is given twice; " + usage},
      {{"find", "x", "y"}, "one pattern at a time, not also \"y\"; " + usage},
      {{"find", "docs/x"},
       "the pattern \"docs/x\" holds a path: it matches names only; give the folder to search "
       "with -in FOLDER"},
      {{"find", "x", "-in", file}, "-in takes a folder, and " + file + " is a file"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
}

}  // namespace

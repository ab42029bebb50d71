// Under Wine only, against the real program: another process (this test)
// holds one of the data folder's files open with no sharing (dwShareMode 0),
// as a standard user could when every file there was readable. POSIX has no
// sharing modes, so the native build has nothing to show here.
//
// What Wine cannot show: that a standard user can no longer open the private
// files at all (Wine runs every process as one administrator and enforces no
// access list), and the Error event 100 of a failed run (Wine's event log
// drops every event; natively events_test.cpp shows that a failed run's event
// carries its error).
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "test_support.h"

using e2e::contains;
using e2e::lines;
using e2e::Outcome;

namespace {

class HeldFile : public e2e::Installed {
 protected:
  void TearDown() override {
    release();
    Installed::TearDown();
  }
  // Opens the data folder's `name` (or with none, the folder) for reading,
  // sharing nothing.
  void hold(const std::string& name) {
    const std::string path = name.empty() ? dataDir() : dataDir() + "\\" + name;
    holder_ = CreateFileW(testsupport::wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(holder_, INVALID_HANDLE_VALUE) << name;
  }
  void release() {
    if (holder_ != INVALID_HANDLE_VALUE) CloseHandle(holder_);
    holder_ = INVALID_HANDLE_VALUE;
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> ids = recordedIDs();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> copies() const {
    std::vector<std::string> ids = shadowIDs();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  HANDLE holder_ = INVALID_HANDLE_VALUE;
};

// A held snapshots.txt or settings.txt fails the run before anything is made:
// no copy is left that snapshots.txt does not list.
TEST_F(HeldFile, HeldListOrSettingsFailTheRunBeforeACopyIsMade) {
  struct Case {
    std::string name, error;
  } cases[] = {
      {"snapshots.txt", "snapshot list: open " + dataDir() + "\\snapshots.txt: "},
      {"settings.txt", "settings: open " + dataDir() + "\\settings.txt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = copies();
    hold(c.name);
    Outcome r = run({"run"});
    release();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("error: " + c.error)) << r.err;
    EXPECT_EQ(copies(), before);
    EXPECT_EQ(listed(), copies());
    std::string error = r.err.substr(7, r.err.size() - 8);
    EXPECT_EQ(logLines().back(), "FAILED: " + error);
    EXPECT_EQ(statusValue("last_error"), error);
  }
  // Let go, the next run records its copy as usual.
  Outcome r = run({"run"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listed(), copies());
}

// The folder itself, held since users could still open it: it cannot be
// listed to be cleaned, so the run stops before anything is made (on Windows
// every replacement in it would fail too).
TEST_F(HeldFile, AHeldDataFolderStopsTheRunBeforeACopyIsMade) {
  const std::vector<std::string> before = copies();
  hold("");
  Outcome r = run({"run"});
  release();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("error: open " + dataDir() + ": ")) << r.err;
  EXPECT_EQ(copies(), before);
  EXPECT_EQ(listed(), copies());
}

// status.txt or log.txt held costs the run only that record or those lines.
TEST_F(HeldFile, HeldStatusOrLogCostOnlyWhatTheyHold) {
  const std::string status = read(dataDir() + "\\status.txt");
  hold("status.txt");
  Outcome r = run({"run"});
  release();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(logLines().back().starts_with("could not write status: ")) << logLines().back();
  EXPECT_EQ(read(dataDir() + "\\status.txt"), status);
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(listed(), copies());

  const std::string log = read(dataDir() + "\\log.txt");
  hold("log.txt");
  r = run({"run"});
  release();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  created {")) << r.out;  // on the console all the same
  EXPECT_EQ(read(dataDir() + "\\log.txt"), log);
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_EQ(listed(), copies());
  EXPECT_EQ(statusValue("last_error"), "");
}

// install too ends with its report, of the record it could not write.
TEST_F(HeldFile, HeldStatusDoesNotFailAnInstall) {
  hold("status.txt");
  Outcome r = run({"install"});
  release();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contains(r.out, "  could not write status: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nSorvane Snapshots 0.2.0\n\nA snapshot of drive C: is taken"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Snapshots kept:\t2, back to ")) << r.out;
  EXPECT_EQ(listed(), copies());
}

}  // namespace

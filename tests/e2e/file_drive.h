// A test machine with a drive whose simulated copies keep its files
// (natively a folder, under Wine drive R:, whose volume name Windows itself
// gives), and what the tests of getting files back do with it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/time.h"
#include "e2e/e2e_support.h"
#include "platform/fs.h"

namespace e2e {

class FileDrive : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    drive_ = fileDrive();
    if (drive_.empty()) GTEST_SKIP() << "Wine has no drive R: (scripts/test maps it)";
    emptyFileDrive();
    if (drive_.back() != sep()) drive_ += sep();
  }
  static char sep() { return platform::pathSeparator(); }
  std::string onDrive(const std::string& relative) const {
    std::string path = drive_ + relative;
    std::replace(path.begin(), path.end(), '/', sep());
    return path;
  }
  // The newest ID in snapshots.txt.
  std::string lastID() const { return recordedIDs().back(); }
  // Gives a copy another creation time, as if it had been taken then.
  void setTaken(const std::string& id, Time taken) const {
    std::string text = read(simDir() + "/machine.txt");
    const size_t line = text.find("\tID=" + id + "\t");
    ASSERT_NE(line, std::string::npos) << id;
    const size_t date = text.find("InstallDate=", line);
    text.replace(date + 12, 25, cimTime(taken));
    write(simDir() + "/machine.txt", text);
  }
  // A snapshot by install (the first) or the hourly run, dated `taken`.
  std::string snapshotAt(Time taken) const {
    const bool first = recordedIDs().empty();
    Outcome r = first ? run({"install", "-volume", "R:\\"}) : run({"run"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (recordedIDs().empty()) return "";
    const std::string id = lastID();
    setTaken(id, taken);
    return id;
  }
  // The folder that stands for a copy's device.
  std::string deviceOf(const std::string& id) const {
    const std::string text = read(simDir() + "/machine.txt");
    const size_t line = text.find("\tID=" + id + "\t");
    const size_t start = text.find("DeviceObject=", line) + 13;
    return text.substr(start, text.find_first_of("\t\r\n", start) - start);
  }
  std::string drive_;
};

}  // namespace e2e

// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"
#include "platform/fs.h"
#include "state/status_record.h"

namespace testsupport {

// The child-program modes of the test binary (see main.cpp).
int childMain(const std::vector<std::string>& args);
// Full path of the running test binary.
std::string selfPath();
// A fresh empty directory for one test, removed by the caller when wanted.
std::string makeTempDir();
std::string hexEncode(const std::string& bytes);
#ifdef _WIN32
// A UTF-8 text as the wide Win32 calls take it.
std::wstring wide(const std::string& text);
// The owner and access list of a file or folder, as SDDL ("error N" when it
// cannot be read).
std::wstring sddlOf(const std::string& path);
#endif
// The bytes the "flood" child writes: letters in a pattern that shows a gap.
std::string floodBytes(size_t n);
// Whether the process with this ID is still running (an ended process not yet
// reaped counts as gone).
bool processRunning(long pid);
// Waits until the process is gone, up to 30 s; false if it is still running.
bool processGone(long pid);
// Kills the process, if it still runs.
void stopProcess(long pid);
// Sets or unsets an environment variable for this process.
void setEnv(const std::string& name, const char* value);
// Removes a directory tree given by a UTF-8 path; errors are ignored.
void removeTree(const std::string& path);
// Plants `link` as a second name of the file `target` (a hard link).
bool plantHardLink(const std::string& target, const std::string& link);
// Plants a link at `link` that leads to `target`: natively a symbolic link; on
// Windows a junction for a folder, a symbolic link for a file. False when none
// could be made, as under Wine, whose CreateSymbolicLinkW makes nothing and
// which does not support the junction's FSCTL_SET_REPARSE_POINT. (Nor would a
// Unix link planted from outside show it: Wine 8 reads one that leads to a
// file as that file, and its RemoveDirectoryW of one that leads to a folder
// removes that folder, not the link. Removing links rests on Windows'
// documentation there, and is shown natively.)
bool plantLink(const std::string& target, const std::string& link, bool folder);

// Makes a small tree to list at `top`: its folders, and its files with their
// text, by paths below it with "/"; then "link" beside them, leading to "sub".
// `linked` says whether the link could be made (not under Wine: see plantLink).
testing::AssertionResult makeListingTree(
    const std::string& top, const std::vector<std::string>& folders,
    const std::vector<std::pair<std::string, std::string>>& files, bool& linked);

// Gives what stands at `path` (not where a link leads) to an account that is
// neither SYSTEM, nor Administrators, nor root: natively uid 65534; under Wine,
// which keeps no owner of its own and reports the Unix owner's account, the
// Unix chown run through Wine (which starts Unix programs too). False where
// neither can be done (Windows itself).
bool giveToAnotherAccount(const std::string& path);

// Two drives' records, C: and D:, alike and healthy: the last snapshot taken
// `ago` before `now`, `kept` kept back to `back` before it, `used` bytes of
// the 12 GiB allowed.
struct TwoDrives {
  Status c, d;
};
TwoDrives twoDrives(Time now, int64_t ago, int64_t kept, int64_t back, uint64_t used);

// A fresh temporary folder for one test, removed after it.
class TempDir : public testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir(); }
  void TearDown() override { removeTree(dir_); }
  // The path of `name` inside the folder.
  std::string at(std::string_view name) const {
    return dir_ + platform::pathSeparator() + std::string(name);
  }
  std::string dir_;
};

// Points ProgramData at a fresh temporary folder for one test, then restores
// it and removes the folder.
class TempProgramData : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string root_;

 private:
  std::optional<std::string> saved_;
};

}  // namespace testsupport

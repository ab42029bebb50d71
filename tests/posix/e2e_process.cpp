// The native side of the end-to-end tests: the program and the stand-in
// tools run as child processes (fork and execve), optionally as another user.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "e2e/e2e_support.h"
#include "test_support.h"

extern char** environ;

namespace e2e {

void Machine::SetUp() {
  root_ = testsupport::makeTempDir();
  // Let an unprivileged user reach the data directory in the elevation tests.
  ::chmod(root_.c_str(), 0755);
  program_ = std::string(SORVANE_BUILD_DIR) + "/sorvane-snapshots";
}

// The copies are made once per root_ and then reused, and they are made before exec changes user,
// while the caller can still read the build tree.
Outcome Machine::runAs(const std::vector<std::string>& args, int uid) const {
  // The build tree may sit where another user cannot reach it (under /root):
  // that user runs copies of the program and the stand-in tools instead.
  std::string bin = root_ + "/.bin";
  if (!std::filesystem::exists(bin)) {
    namespace fs = std::filesystem;
    fs::create_directories(bin);
    fs::copy(std::string(SORVANE_BUILD_DIR) + "/standin-bin", bin, fs::copy_options::recursive);
    fs::copy_file(program_, bin + "/sorvane-snapshots");
    ::chmod(bin.c_str(), 0755);
  }
  return exec(bin + "/sorvane-snapshots", args, uid, bin);
}

Outcome Machine::runWithTools(const std::vector<std::string>& args,
                              const std::string& toolDir) const {
  return exec(program_, args, -1, toolDir + ":" + SORVANE_BUILD_DIR + "/standin-bin");
}

Outcome Machine::runCopyWithTools(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& toolDir) const {
  return exec(program, args, -1, toolDir + ":" + SORVANE_BUILD_DIR + "/standin-bin");
}

Outcome Machine::runTool(const std::string& program, const std::vector<std::string>& args) const {
  // execve does not search PATH, so a bare name such as schtasks.exe is turned into its full path
  // in standin-bin; a name with a slash is used as given.
  std::string path = program.find('/') == std::string::npos
                         ? std::string(SORVANE_BUILD_DIR) + "/standin-bin/" + program
                         : program;
  return exec(path, args, -1);
}

Outcome Machine::deleteTask() const {
  return runTool("schtasks.exe", {"/Delete", "/TN", "Sorvane Snapshots", "/F"});
}

std::vector<std::string> Machine::publishedRecord() const {
  return lines(read(simDir() + "/Registry/HKLM/SOFTWARE/Sorvane Snapshots/Record.txt"));
}

std::string Machine::fileDrive(char letter) const {
  return root_ + "/drive-" + static_cast<char>(std::tolower(letter));
}

void Machine::emptyFileDrive(char letter) const {
  makeDir(fileDrive(letter));  // each test's folder is new
}

// The letter's code ends the volume's GUID: one fixed volume per drive.
std::string Machine::fileDriveVolume(char letter) const {
  // Upper-casing gives 'd' and 'D' the same volume: both are code 0x44, so the GUID ends in
  // 000000000044.
  char volume[64];
  std::snprintf(volume, sizeof volume, "\\\\?\\Volume{F17E0000-0000-4000-8000-%012X}\\",
                static_cast<unsigned>(std::toupper(letter)));
  return volume;
}

bool Machine::taskRegistered() const {
  return exists(simDir() + "/Tasks/Sorvane Snapshots.xml");
}

namespace {
const std::string kTaskAnswerBlocked =
    "Fail\tCall=GetTask\tHResult=0x8004131A\tText=Das Aufgaben-XML ist fehlerhaft.\n";
}

// The line is appended as it is, so machine.txt must already end in a newline, as writeMachine
// leaves it.
void Machine::blockTaskAnswer() const {
  write(simDir() + "/machine.txt", read(simDir() + "/machine.txt") + kTaskAnswerBlocked);
}

void Machine::unblockTaskAnswer() const {
  std::string text = read(simDir() + "/machine.txt");
  // Only the first occurrence is erased, so blocking twice needs unblocking twice; without one the
  // text is written back unchanged.
  if (size_t at = text.find(kTaskAnswerBlocked); at != std::string::npos) {
    text.erase(at, kTaskAnswerBlocked.size());
  }
  write(simDir() + "/machine.txt", text);
}

std::string Machine::taskDefinition() const {
  return read(simDir() + "/Tasks/Sorvane Snapshots.xml");
}

void Machine::putTaskDefinition(const std::string& text) const {
  write(simDir() + "/Tasks/Sorvane Snapshots.xml", text);
}

Outcome Machine::exec(const std::string& program, const std::vector<std::string>& args, int uid,
                      const std::string& toolDir) const {
  // Unique names: several runs may be under way at once.
  static std::atomic<int> serial{0};
  std::string tag = std::to_string(++serial);
  std::string outPath = root_ + "/.stdout" + tag, errPath = root_ + "/.stderr" + tag;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The inherited values are dropped, because a second entry of the same name could leave the
    // child reading the old one.
    if (kv.starts_with("ProgramData=") || kv.starts_with("ProgramFiles=") ||
        kv.starts_with("PATH=")) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("ProgramData=" + root_);
  env.push_back("ProgramFiles=" + root_ + "/Program Files");
  const char* path = std::getenv("PATH");
  std::string tools = toolDir.empty() ? std::string(SORVANE_BUILD_DIR) + "/standin-bin" : toolDir;
  env.push_back("PATH=" + tools + ":" + (path ? path : "/usr/bin:/bin"));

  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // The output files are opened before the user changes, as an unprivileged user may not create
    // files in root_; the open descriptors stay usable afterwards.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!runFolder_.empty() && chdir(runFolder_.c_str()) != 0) _exit(125);
    if (uid >= 0) {
      // The group goes first: once setuid has given up root, setgid would be refused.
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. _exit keeps the child from running the test process's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome r;
  // Death by a signal is reported as a shell does it: SIGSEGV, 11, gives 139.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read(outPath);
  r.err = read(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

}  // namespace e2e

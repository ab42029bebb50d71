/*
 * A test describes a simulated machine as tab-separated text in machine.txt, runs the program
 * against it in a child process, then reads back what the run left in that file and in the log.
 * Machine holds the temporary folder that all of this lives in, from SetUp until TearDown deletes
 * it. The free functions at the end produce and split the text formats that the fixture and the
 * tests share, so the widths they write must agree with the fixed offsets used when reading.
 */
#include "posix/e2e_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

extern char** environ;

namespace e2e {

namespace {

// A file that cannot be opened reads as an empty string, so a caller cannot tell a missing file
// from an empty one. Binary mode keeps carriage returns for tests that compare exact bytes.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void Machine::SetUp() {
  root_ = testsupport::makeTempDir();
  // Let an unprivileged user reach the data directory in the elevation tests.
  ::chmod(root_.c_str(), 0755);
  program_ = std::string(SORVANE_BUILD_DIR) + "/sorvane-snapshots";
}

void Machine::TearDown() {
  std::filesystem::remove_all(root_);
}

// A negative uid means the current user, who can run the program straight from the build tree.
Outcome Machine::run(const std::vector<std::string>& args, int uid) const {
  if (uid < 0) return exec(program_, args, uid);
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

Outcome Machine::runTool(const std::string& program, const std::vector<std::string>& args) const {
  std::string path = program.find('/') == std::string::npos
                         ? std::string(SORVANE_BUILD_DIR) + "/standin-bin/" + program
                         : program;
  return exec(path, args, -1);
}

Outcome Machine::exec(const std::string& program, const std::vector<std::string>& args, int uid,
                      const std::string& toolDir) const {
  // The names are the same for each run, so runs on one Machine must follow one another, not
  // overlap.
  std::string outPath = root_ + "/.stdout", errPath = root_ + "/.stderr";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("ProgramData=") || kv.starts_with("PATH=")) continue;
    env.push_back(kv);
  }
  env.push_back("ProgramData=" + root_);
  const char* path = std::getenv("PATH");
  std::string tools = toolDir.empty() ? std::string(SORVANE_BUILD_DIR) + "/standin-bin" : toolDir;
  env.push_back("PATH=" + tools + ":" + (path ? path : "/usr/bin:/bin"));

  pid_t pid = fork();
  if (pid == 0) {
    // With standard input at /dev/null, a program that reads it gets end of file at once instead
    // of waiting on the terminal.
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (uid >= 0) {
      // Exit code 126 marks a failed change of user and 127 a failed execve, so neither looks like
      // a successful run.
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  // The output is read only after the child has ended, so its own writes are complete by then.
  waitpid(pid, &status, 0);
  Outcome r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

std::string Machine::read(const std::string& path) const {
  return slurp(path);
}

void Machine::write(const std::string& path, const std::string& text) const {
  // Missing parent folders are created, so a test can write to a path whose folder nothing has
  // made yet. Existing content is replaced.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool Machine::exists(const std::string& path) const {
  // Links are followed, so a link whose target is missing counts as not existing.
  return std::filesystem::exists(path);
}

// The sizes are in bytes: 500 GiB in all, of which 200 GiB is free.
std::string Machine::defaultVolume() {
  return "Win32_Volume\tDriveLetter=C:\tDeviceID=" + kVolumeC +
         "\tCapacity=536870912000\tFreeSpace=214748364800";
}

// Replaces the whole description, so shadow copies from an earlier call are gone unless passed
// again in extraLines.
void Machine::writeMachine(const std::vector<std::string>& extraLines,
                           const std::string& volumeLine) const {
  std::string text = "# test machine\n" + volumeLine + "\n";
  for (const auto& l : extraLines) text += l + "\n";
  write(simDir() + "/machine.txt", text);
}

std::string Machine::shadowLine(const std::string& id, Time created, const std::string& volume) {
  return "Win32_ShadowCopy\tID=" + id + "\tInstallDate=" + cimTime(created) +
         "\tVolumeName=" + volume;
}

std::vector<std::string> Machine::shadowIDs() const {
  std::vector<std::string> ids;
  for (const auto& l : lines(read(simDir() + "/machine.txt"))) {
    if (!l.starts_with("Win32_ShadowCopy\t")) continue;
    // The first "ID=" in the line is taken, so no property with a name ending in ID may come
    // before it. The 38 characters are a GUID's 36 and its two braces.
    size_t p = l.find("ID=");
    ids.push_back(l.substr(p + 3, 38));
  }
  return ids;
}

std::vector<std::string> Machine::logLines() const {
  std::vector<std::string> out;
  for (const auto& l : lines(read(dataDir() + "/log.txt"))) {
    // The prefix is 10 characters of date, a space, 8 of time and two spaces, 21 in all. A shorter
    // line that is not empty makes substr throw.
    if (!l.empty()) out.push_back(l.substr(21));  // drop "YYYY-MM-DD hh:mm:ss  "
  }
  return out;
}

// Writes local time as a CIM datetime, whose zone is a signed count of minutes: an offset of 7200
// seconds ends in +120, one of -18000 in -300.
std::string cimTime(Time t) {
  Time local = t.local();
  CivilTime c = local.civil();
  int off = local.offset() / 60;
  char buf[40];
  // The sign is printed apart from the absolute value so that the zone keeps three digits: -60
  // becomes -060, where %03d alone would give -60.
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d%02d%02d%02d.%06d%c%03d",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanos / 1000, off < 0 ? '-' : '+', off < 0 ? -off : off);
  return buf;
}

// n is written in hexadecimal at both ends, so different numbers give different IDs: 10 gives
// {0000000A-AAAA-4BBB-8CCC-00000000000A}.
std::string guid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-AAAA-4BBB-8CCC-%012X}", n, n);
  return buf;
}

// Accepts both line endings and keeps empty lines inside the text: "a\r\n\r\nb" gives "a", "" and
// "b". A final newline adds no extra entry, and empty text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace e2e

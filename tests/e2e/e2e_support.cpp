/*
 * Runs the program under test and gives it a machine described in text. Each test writes
 * machine.txt, tab-separated lines for volumes and shadow copies, and the program is then run
 * through exec. Afterwards the helpers read machine.txt again for the copies that exist and the
 * files in the data folder for what the program recorded, so a test can compare the two. The
 * machine has to be written before a run, and fields can only be added to volume lines already
 * there. Reading goes through read and lines, which turn a file that can't be read into no lines
 * at all.
 */
#include "e2e/e2e_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/program.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#endif

namespace e2e {

namespace {

// Going through u8string makes the path decode as UTF-8; on Windows a plain narrow string would be
// taken in the active code page.
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

// On Windows the program folder and the pending deletions lie outside root_, so each needs its own
// cleanup or the next test would find them. Elsewhere both are under root_.
void Machine::TearDown() {
  clearPendingDeletes();
  testsupport::removeTree(root_);
  testsupport::removeTree(programDir());
}

Outcome Machine::run(const std::vector<std::string>& args) const {
  return exec(program_, args, -1);
}

Outcome Machine::runIn(const std::string& folder, const std::vector<std::string>& args) const {
  // Set for this one call and emptied after it, so that a later run doesn't start in the same
  // folder.
  runFolder_ = folder;
  Outcome r = exec(program_, args, -1);
  runFolder_.clear();
  return r;
}

Outcome Machine::runCopy(const std::string& program, const std::vector<std::string>& args) const {
  return exec(program, args, -1);
}

#ifdef _WIN32
namespace {

constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPending[] = L"PendingFileRenameOperations";

}  // namespace

// Pairs of NUL-terminated names, "\??\<source>" and the target, empty for a
// deletion.
std::vector<std::string> Machine::pendingDeletes() const {
  std::vector<std::string> out;
  // The first call has no buffer and only asks for the size; the second fills the buffer and sets
  // bytes to what was really written, which bounds the loop below.
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPending, RRF_RT_REG_MULTI_SZ, nullptr,
                   nullptr, &bytes) != ERROR_SUCCESS) {
    return out;
  }
  std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 2, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPending, RRF_RT_REG_MULTI_SZ, nullptr,
                   buf.data(), &bytes) != ERROR_SUCCESS) {
    return out;
  }
  std::vector<std::string> names;
  std::u16string name;
  for (size_t i = 0; i < bytes / sizeof(wchar_t); ++i) {
    if (buf[i] != L'\0') {
      name += static_cast<char16_t>(buf[i]);
      continue;
    }
    // Each NUL ends a name, even an empty one. The empty target of a deletion must stay as an
    // entry, or the pairs would shift: source, NUL, NUL, NUL gives {source, "", ""}, of which the
    // first two are one pair.
    names.push_back(fromUtf16(name));
    name.clear();
  }
  // An empty source is the list's end, not a pair.
  for (size_t i = 0; i + 1 < names.size() && !names[i].empty(); i += 2) {
    // A target that isn't empty means a rename, not a deletion.
    if (!names[i + 1].empty()) continue;
    std::string source = names[i];
    if (source.starts_with("\\??\\")) source = source.substr(4);
    out.push_back(source);
  }
  return out;
}

void Machine::clearPendingDeletes() const {
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPending);
}
#else
std::vector<std::string> Machine::pendingDeletes() const {
  return lines(read(simDir() + "/pending-deletes.txt"));
}

// Nothing to do: the list is a file under root_, which TearDown removes.
void Machine::clearPendingDeletes() const {}
#endif

std::string Machine::dataDir() const {
  return root_ + platform::pathSeparator() + "Sorvane Snapshots";
}

std::string Machine::simDir() const {
  return root_ + platform::pathSeparator() + "Simulated Windows";
}

std::string Machine::programDir() const {
#ifdef _WIN32
  auto root = platform::programFilesFolder();
  // Reports a failed lookup but goes on with the usual folder, since a value must be returned.
  EXPECT_TRUE(root) << root.error().message();
  return (root ? *root : std::string("C:\\Program Files")) + "\\Sorvane Snapshots";
#else
  return root_ + "/Program Files/Sorvane Snapshots";
#endif
}

std::string Machine::fileDriveLine(char letter) const {
  return "Win32_Volume\tDriveLetter=" + std::string(1, letter) +
         ":\tDeviceID=" + fileDriveVolume(letter) +
         "\tCapacity=536870912000\tFreeSpace=214748364800\tSim.Root=" + fileDrive(letter);
}

void Machine::writeAt(const std::string& path, const std::string& text, Time lastWrite) const {
  // The text goes first, because writing it would replace the time set below.
  write(path, text);
  std::error_code ec;
  const auto since = std::chrono::nanoseconds((lastWrite - Time::fromUnix(0, 0, 0)));
  std::filesystem::last_write_time(fsPath(path),
                                   std::filesystem::file_time_type::clock::from_sys(
                                       std::chrono::sys_time<std::chrono::nanoseconds>(since)),
                                   ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

Time Machine::lastWrite(const std::string& path) const {
  std::error_code ec;
  const auto written = std::filesystem::file_time_type::clock::to_sys(
      std::filesystem::last_write_time(fsPath(path), ec));
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
  return Time::fromUnix(ns / kSecond, static_cast<int32_t>(ns % kSecond), 0);
}

std::string Machine::installedProgram() const {
  return programDir() + platform::pathSeparator() + platform::installedProgramName();
}

// A missing file and an empty one both read as ""; use exists to tell them apart.
std::string Machine::read(const std::string& path) const {
  auto text = platform::readFile(path);
  return text ? *text : std::string();
}

void Machine::write(const std::string& path, const std::string& text) const {
  std::error_code ec;
  // The error is dropped here because the write below fails if the folder is missing.
  std::filesystem::create_directories(fsPath(path).parent_path(), ec);
  ASSERT_TRUE(platform::writeFile(path, text)) << path;
}

bool Machine::exists(const std::string& path) const {
  std::error_code ec;
  return std::filesystem::exists(fsPath(path), ec);
}

void Machine::makeDir(const std::string& path) const {
  ASSERT_TRUE(platform::makeDirs(path)) << path;
}

void Machine::remove(const std::string& path) const {
  ASSERT_TRUE(platform::removeFile(path)) << path;
}

std::string Machine::defaultVolume() {
  return "Win32_Volume\tDriveLetter=C:\tDeviceID=" + kVolumeC +
         "\tCapacity=536870912000\tFreeSpace=214748364800";
}

// Replaces the whole file, so copies from earlier runs are gone from the machine as well.
void Machine::writeMachine(const std::vector<std::string>& extraLines,
                           const std::string& volumeLine) const {
  std::string text = "# test machine\n" + volumeLine + "\n";
  for (const auto& l : extraLines) text += l + "\n";
  write(simDir() + "/machine.txt", text);
}

// Adds the field to every volume line, and again on each call.
void Machine::addVolumeField(const std::string& field) const {
  std::string text;
  for (const auto& l : lines(read(simDir() + "/machine.txt"))) {
    text += l + (l.starts_with("Win32_Volume\t") ? "\t" + field : "") + "\n";
  }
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
    size_t p = l.find("ID=");
    // 38 is the length of a GUID with its braces, as guid makes it.
    ids.push_back(l.substr(p + 3, 38));
  }
  return ids;
}

std::string Machine::volumeD() {
  return "Win32_Volume\tDriveLetter=D:\tDeviceID=" + kVolumeD +
         "\tCapacity=268435456000\tFreeSpace=107374182400";
}

std::vector<std::string> Machine::copiesOn(const std::string& volume) const {
  std::vector<std::string> ids;
  for (const auto& l : lines(read(simDir() + "/machine.txt"))) {
    if (!l.starts_with("Win32_ShadowCopy\t") || !contains(l, "\tVolumeName=" + volume)) continue;
    const size_t at = l.find("\tID=") + 4;
    // When the ID is the last field, find gives npos and substr takes the rest of the line.
    ids.push_back(l.substr(at, l.find('\t', at) - at));
  }
  // Sorted by ID, not by age, so that results compare directly with other sorted lists; shadowIDs
  // keeps the file's order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string Machine::value(const std::string& file, const std::string& key) const {
  for (const auto& l : lines(read(dataDir() + "/" + file))) {
    // Matching " = " too keeps "volume" from finding "volume_id". A key with an empty value gives
    // "", a missing one "<absent>".
    if (l.starts_with(key + " = ")) return l.substr(key.size() + 3);
  }
  return "<absent>";
}

std::vector<std::string> Machine::logLines() const {
  std::vector<std::string> out;
  for (const auto& l : lines(read(dataDir() + "/log.txt"))) {
    if (!l.empty()) out.push_back(l.substr(21));  // drop "YYYY-MM-DD hh:mm:ss  "
  }
  return out;
}

// A failed install here is fatal, so GoogleTest skips the test's body.
void Installed::SetUp() {
  Machine::SetUp();
  writeMachine({});
  Outcome r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::string Installed::statusValue(const std::string& key) const {
  for (const auto& l : lines(read(dataDir() + "/status.txt"))) {
    if (l.starts_with(key + " = ")) return l.substr(key.size() + 3);
    // Also accepts an empty value whose trailing space is missing.
    if (l == key + " =") return "";
  }
  return "<absent>";
}

#ifdef _WIN32
namespace {

// What the program says for a failed call's own HRESULT: the words Windows
// (or WMI) has, or the code in hex where Wine's message tables lack them.
std::string systemText(DWORD code) {
  return platform::win32::codeText(code);
}

}  // namespace
#endif

std::string wmiFailure(const std::string& code, const std::string& description) {
#ifdef _WIN32
  // WMI reports its failures as exceptions (DISP_E_EXCEPTION) and always
  // describes them: a Fail line's own description, or else the code's short text.
  return systemText(0x80020009) + " (" + (description.empty() ? code : description) + ")";
#else
  return description.empty() ? code : code + " (" + description + ")";
#endif
}

std::string plainFailure([[maybe_unused]] uint32_t hresult,
                         [[maybe_unused]] const std::string& text) {
#ifdef _WIN32
  // A translated Windows words the code itself; here Wine's own words stand in.
  return systemText(hresult);
#else
  return text;
#endif
}

// CIM datetime: local time, microseconds, then the UTC offset in minutes. The sign is printed
// apart from the number so that three digits always follow it: an offset of -3600 seconds becomes
// "-060".
std::string cimTime(Time t) {
  Time local = t.local();
  CivilTime c = local.civil();
  int off = local.offset() / 60;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d%02d%02d%02d.%06d%c%03d",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanos / 1000, off < 0 ? '-' : '+', off < 0 ? -off : off);
  return buf;
}

// The number appears in hex in the first and last groups: guid(106) begins "{0000006A-" and ends
// "00000000006A}".
std::string guid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-AAAA-4BBB-8CCC-%012X}", n, n);
  return buf;
}

// Takes LF and CRLF alike. Blank lines in the middle are kept, but a final line break adds no
// empty line.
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

std::vector<std::string> Machine::recordedIDs() const {
  std::vector<std::string> ids;
  std::vector<std::string> files{dataDir() + "/snapshots.txt"};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fsPath(dataDir()), ec)) {
    const std::string name = entry.path().filename().string();
    // The brace leaves out snapshots-volumes.txt, which would list the same IDs a second time.
    if (name.starts_with("snapshots-{")) files.push_back(dataDir() + "/" + name);
  }
  // Directory order is unspecified, so the per-drive files are sorted, while snapshots.txt stays
  // first.
  std::sort(files.begin() + 1, files.end());
  for (const std::string& file : files) {
    for (const std::string& line : lines(read(file))) {
      if (line.starts_with("{")) ids.push_back(line.substr(0, line.find('\t')));
    }
  }
  return ids;
}

}  // namespace e2e

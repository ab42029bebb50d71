// The Windows side of the end-to-end tests: the real sorvane-snapshots.exe
// beside this test binary runs as a child process (CreateProcessW) with its
// own environment block, so that ProgramData points at the test's folder
// whatever Wine set for this process.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/text.h"
#include "e2e/e2e_support.h"
#include "platform/process.h"
#include "test_support.h"

namespace e2e {

namespace {

std::wstring wide(const std::string& text) {
  std::u16string w = toUtf16(text);
  return std::wstring(w.begin(), w.end());
}

std::string withoutCR(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// This process's environment with ProgramData replaced.
std::wstring environmentWith(const std::string& programData) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring entry(p);
    if (_wcsnicmp(entry.c_str(), L"ProgramData=", 12) == 0) continue;
    block += entry;
    block += L'\0';
  }
  FreeEnvironmentStringsW(env);
  block += L"ProgramData=" + wide(programData);
  block += L'\0';
  return block;  // the final NUL is the string's own terminator
}

HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Handles marked inheritable reach every child started meanwhile; one start
// at a time keeps each child to its own files.
std::mutex gStartMutex;

}  // namespace

void Machine::SetUp() {
  root_ = testsupport::makeTempDir();
  std::string self = testsupport::selfPath();
  program_ = self.substr(0, self.find_last_of('\\') + 1) + "sorvane-snapshots.exe";
  // The prefix's Program Files outlives each test.
  testsupport::removeTree(programDir());
}

Outcome Machine::deleteTask() const {
  return exec(platform::systemTool("schtasks.exe"), {"/Delete", "/TN", "Sorvane Snapshots", "/F"},
              -1);
}

namespace {

// Wine's Task Scheduler keeps each task's definition as a file of its name,
// and reads it from there on every request.
std::string taskFile() {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  return fromUtf16(std::u16string(system, system + n)) + "\\Tasks\\Sorvane Snapshots";
}

}  // namespace

std::vector<std::string> Machine::publishedRecord() const {
  Outcome r = exec(platform::systemTool("reg.exe"),
                   {"query", "HKLM\\SOFTWARE\\Sorvane Snapshots", "/v", "Record", "/reg:64"}, -1);
  if (r.exitCode != 0) return {};
  for (const std::string& line : lines(r.out)) {
    const size_t type = line.find("REG_MULTI_SZ");
    if (type == std::string::npos) continue;
    std::string rest = line.substr(line.find_first_not_of(' ', type + 12));
    std::vector<std::string> strings;
    for (size_t start = 0;;) {
      const size_t end = rest.find("\\0", start);
      strings.push_back(rest.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return strings;
  }
  return {};
}

// R: and S: are mapped by scripts/test, before Wine starts, to folders of the
// build: Wine names a drive's volume only for a drive letter of the prefix.
namespace {

std::wstring driveRoot(char letter) {
  return std::wstring{static_cast<wchar_t>(letter), L':', L'\\'};
}

}  // namespace

std::string Machine::fileDrive(char letter) const {
  return fileDriveVolume(letter).empty() ? "" : std::string{letter, ':', '\\'};
}

void Machine::emptyFileDrive(char letter) const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(driveRoot(letter), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

std::string Machine::fileDriveVolume(char letter) const {
  wchar_t volume[64];
  if (!GetVolumeNameForVolumeMountPointW(driveRoot(letter).c_str(), volume, 64)) return "";
  return fromUtf16(std::u16string(reinterpret_cast<const char16_t*>(volume)));
}

bool Machine::taskRegistered() const {
  return exists(taskFile());
}

void Machine::blockTaskAnswer() const {
  write(taskFile(), "not a task");
}

void Machine::unblockTaskAnswer() const {
  if (read(taskFile()) == "not a task") DeleteFileW(wide(taskFile()).c_str());
}

std::string Machine::taskDefinition() const {
  return read(taskFile());
}

void Machine::putTaskDefinition(const std::string& text) const {
  write(taskFile(), text);
}

Outcome Machine::exec(const std::string& program, const std::vector<std::string>& args, int,
                      const std::string&) const {
  static std::atomic<int> serial{0};
  std::string tag = std::to_string(++serial);
  std::string outPath = root_ + "\\.stdout" + tag, errPath = root_ + "\\.stderr" + tag;
  std::string command = platform::quoteWindowsArg(program);
  for (const std::string& a : args) command += " " + platform::quoteWindowsArg(a);
  std::wstring commandLine = wide(command);
  std::wstring environment = environmentWith(root_);

  Outcome r;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard<std::mutex> lock(gStartMutex);
    HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    const std::wstring folder = wide(runFolder_);
    BOOL started = CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                                  runFolder_.empty() ? nullptr : folder.c_str(), &si, &pi);
    DWORD why = GetLastError();
    for (HANDLE h : {in, out, err})
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!started) {
      r.err = "CreateProcessW failed: " + std::to_string(why);
      return r;
    }
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  r.exitCode = static_cast<int>(code);
  // Line ends are compared as LF: the program ends its lines with CR LF when
  // writing to a file on Windows.
  r.out = withoutCR(read(outPath));
  r.err = withoutCR(read(errPath));
  DeleteFileW(wide(outPath).c_str());
  DeleteFileW(wide(errPath).c_str());
  return r;
}

}  // namespace e2e

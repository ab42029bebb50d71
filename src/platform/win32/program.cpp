#include "platform/program.h"

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"

namespace platform {

namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = toUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s) {
  std::wstring w(s);
  return fromUtf16(std::u16string(w.begin(), w.end()));
}

Error lastError(const char* op, const std::string& path) {
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n ? narrow(buf) : format("error %d", static_cast<unsigned long>(code));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Error(format("%s %s: %s", op, path, text));
}

}  // namespace

std::vector<std::string> programArgs(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (argv == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string installedProgramName() {
  return "sorvane-snapshots.exe";
}

Done installProgram(const std::string& source, const std::string& target) {
  auto bytes = readFile(source);
  if (!bytes) return fail(bytes.error());
  std::string tmp = target + ".tmp";
  if (auto w = writeFile(tmp, *bytes); !w) return fail(w.error());
  // Flush the new copy before it takes the old one's place.
  HANDLE h = CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", tmp));
  BOOL flushed = FlushFileBuffers(h);
  CloseHandle(h);
  if (!flushed) return fail(lastError("flush", tmp));
  // A running executable cannot be overwritten, but it can be renamed aside.
  std::string old = target + ".old";
  DeleteFileW(wide(old).c_str());
  bool movedAside = false;
  if (GetFileAttributesW(wide(target).c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (!MoveFileExW(wide(target).c_str(), wide(old).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return fail(lastError("rename", target));
    }
    movedAside = true;
  }
  if (!MoveFileExW(wide(tmp).c_str(), wide(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = lastError("rename", tmp);
    if (movedAside) MoveFileExW(wide(old).c_str(), wide(target).c_str(), MOVEFILE_WRITE_THROUGH);
    return fail(err);
  }
  // Still running: Windows removes it at the next restart instead.
  if (movedAside && !DeleteFileW(wide(old).c_str())) {
    MoveFileExW(wide(old).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  return {};
}

bool samePath(const std::string& a, const std::string& b) {
  return toUpper(a) == toUpper(b);
}

}  // namespace platform

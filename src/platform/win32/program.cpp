#include "platform/program.h"

#include <windows.h>
// shellapi.h and shlobj.h need windows.h first.
#include <shellapi.h>
#include <shlobj.h>

#include <optional>

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/retry.h"
#include "platform/system.h"
#include "platform/win32/fresh.h"
#include "platform/win32/wide.h"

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

Result<std::string> programFilesFolder() {
  // This is a 64-bit process, so the 64-bit Program Files. The buffer is the
  // caller's to free whether the call succeeds or not.
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path != nullptr ? narrow(path) : std::string();
  CoTaskMemFree(path);
  if (FAILED(hr)) {
    return fail(Error(
        format("the Program Files folder: %s", win32::systemMessage(static_cast<DWORD>(hr)))));
  }
  return out;
}

std::string installedProgramName() {
  return "sorvane-snapshots.exe";
}

RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

RunningProgram::~RunningProgram() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
}

// Read sharing only: while this handle is open nobody can open the file for
// writing or deleting, and a rename needs delete access. The loader keeps no
// handle of its own that would conflict (the image section is no open handle).
Result<RunningProgram> openRunningProgram() {
  auto path = executablePath();
  if (!path) return fail(path.error());
  HANDLE h = CreateFileW(wide(*path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", *path));
  return RunningProgram(*path, reinterpret_cast<intptr_t>(h));
}

Result<std::string> RunningProgram::read() const {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  std::string out;
  char buf[65536];
  for (ULONGLONG at = 0;;) {
    // The offset goes with each read, so nothing depends on the file pointer.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return out;
      return fail(lastError("read", path_));
    }
    if (got == 0) return out;
    out.append(buf, got);
    at += got;
  }
}

namespace {

// What tells one file from another on this machine: the volume's serial
// number and the file index (BY_HANDLE_FILE_INFORMATION).
bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!GetFileInformationByHandle(a, &ia) || !GetFileInformationByHandle(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

// Opened for its attributes only and sharing everything, so it disturbs no
// one; folders too.
win32::Handle openForIdentity(const std::string& path) {
  return win32::Handle(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool busy(uint32_t code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

uint32_t moveWhileBusy(const std::wstring& from, const std::wstring& to, DWORD flags) {
  return retryWhileBusy(
      [&] { return MoveFileExW(from.c_str(), to.c_str(), flags) ? 0u : GetLastError(); }, busy,
      sleepPause);
}

}  // namespace

bool RunningProgram::isAt(const std::string& path) const {
  win32::Handle other = openForIdentity(path);
  return other.valid() && sameFile(reinterpret_cast<HANDLE>(handle_), other.get());
}

Result<std::string> moveAside(const std::string& file) {
  std::wstring from = wide(file);
  for (;;) {
    std::string aside = asideName(file);
    uint32_t code = moveWhileBusy(from, wide(aside), MOVEFILE_WRITE_THROUGH);
    if (code == 0) return aside;
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
      SetLastError(code);
      return fail(lastError("rename", file));
    }
  }
}

Done installProgramBytes(const std::string& target, std::string_view bytes) {
  std::string tmp = target + ".tmp";
  std::wstring wtmp = wide(tmp), wtarget = wide(target);
  // Private from its first instant and never closed before it has its final
  // name: no user can open or oplock it and so make the rename fail.
  auto h = win32::writeFreshHandle(tmp, bytes, sleepPause, Keep::PrivateFile);
  if (!h) {
    DeleteFileW(wtmp.c_str());
    return fail(h.error());
  }
  auto dropTemporary = [&] {
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(h->get(), FileDispositionInfo, &gone, sizeof gone);
  };
  // A running executable cannot be overwritten, but it can be renamed aside:
  // under a name of its own, so a removal at the next restart can never meet
  // a file installed later.
  std::optional<std::string> aside;
  if (GetFileAttributesW(wtarget.c_str()) != INVALID_FILE_ATTRIBUTES) {
    auto moved = moveAside(target);
    if (!moved) {
      dropTemporary();
      return fail(moved.error());
    }
    aside = *moved;
  }
  if (uint32_t code = win32::renameOpenFile(h->get(), wtarget, sleepPause); code != 0) {
    SetLastError(code);
    Error err = lastError("rename", tmp);
    dropTemporary();
    if (aside) moveWhileBusy(wide(*aside), wtarget, MOVEFILE_WRITE_THROUGH);
    return fail(err);
  }
  if (!h->close()) return fail(lastError("close", target));
  // Only now the list of a program in Program Files: every user may read and
  // run it.
  if (auto r = protectPath(target, Keep::SharedFile); !r) return r;
  // Still running: Windows removes it at the next restart instead.
  if (aside && !DeleteFileW(wide(*aside).c_str())) {
    MoveFileExW(wide(*aside).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  return {};
}

Done removeAtRestart(const std::string& path) {
  if (!MoveFileExW(wide(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return fail(lastError("remove at restart", path));
  }
  return {};
}

bool samePath(const std::string& a, const std::string& b) {
  win32::Handle ha = openForIdentity(a);
  win32::Handle hb = openForIdentity(b);
  return ha.valid() && hb.valid() && sameFile(ha.get(), hb.get());
}

}  // namespace platform

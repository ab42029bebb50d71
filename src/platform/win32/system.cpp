/*
 * Gives the portable platform calls their Windows form: output, environment, the program's own
 * path, DLL search, elevation, message boxes and two kinds of file lock. Text comes in as UTF-8
 * and is widened for the W functions; strings they give back are narrowed again. Both locks are
 * objects whose lifetime is the lock, so the caller must keep the returned pointer. A timeout is a
 * null pointer inside a successful result, not an error.
 */
#include "platform/system.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "core/wintext.h"
#include "platform/fs.h"
#include "platform/win32/elevation.h"
#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace platform {

using win32::Handle;
using win32::narrow;
using win32::pathError;
using win32::widen;

namespace {

void writeHandle(DWORD which, std::string_view text) {
  // What follows bypasses the C runtime, so its buffers go out first; otherwise earlier printf
  // text could appear after this text.
  std::fflush(stdout);
  std::fflush(stderr);
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    std::wstring w = widen(text);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      // The console gets small pieces: 20000 units go as 8192, 8192 and 3616 when each call takes
      // its whole chunk.
      DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
      DWORD written = 0;
      // A call that writes nothing ends the loop too, or it would spin forever on the same text.
      if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  // A file or pipe gets Windows line ends, as the C runtime's text mode gives.
  std::string lines = withCRLF(text);
  std::string_view rest = lines;
  while (!rest.empty()) {
    // WriteFile counts in a DWORD, so a longer text is cut into pieces that the cast can hold.
    DWORD chunk = rest.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest.size());
    DWORD written = 0;
    if (!WriteFile(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

class Win32Lock : public FileLock {
 public:
  explicit Win32Lock(Handle h) : h_(std::move(h)) {}
  ~Win32Lock() override {
    // The range must match the one lockFile took: offset 0 from the zeroed OVERLAPPED, MAXDWORD in
    // both length halves. The handle is still open here, since members are destroyed after this
    // body.
    OVERLAPPED ov{};
    UnlockFileEx(h_.get(), 0, MAXDWORD, MAXDWORD, &ov);
  }

 private:
  Handle h_;
};

// Unloads a library on every way out.
struct Module {
  HMODULE h = nullptr;
  ~Module() {
    if (h != nullptr) FreeLibrary(h);
  }
};

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = widen(name);
  std::wstring buf(128, L'\0');
  for (;;) {
    // A variable set to nothing also returns 0. Clearing the error first keeps a stale
    // ERROR_ENVVAR_NOT_FOUND from making it look unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the final null, but on a short buffer it counts it. A value of 127
    // units fits in 128; one of 128 returns 129, and the loop asks again with that size, as the
    // value may have grown meanwhile.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(n);
  }
}

bool restrictDllSearch() {
  // kernel32 is in every process already: this lookup loads nothing.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return false;
  using SetFn = BOOL(WINAPI*)(DWORD);
  // Looked up at run time because an older Windows may lack the function, and a direct import
  // would then keep the program from starting.
  auto set = reinterpret_cast<SetFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  return set != nullptr && set(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
}

namespace {

// No value means the query itself failed, which tokenElevated must tell apart from "not elevated".
std::optional<bool> elevationOf(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size))
    return std::nullopt;
  return size == sizeof elevation && elevation.TokenIsElevated != 0;
}

}  // namespace

bool win32::tokenElevated(HANDLE token) {
  if (auto elevated = elevationOf(token)) return *elevated;
  // Windows 7 does not know the pseudo-handle that isElevated passes, so after a failed query the
  // process token is opened for real. If that fails too, the answer is false.
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle own(raw);
  return elevationOf(own.get()).value_or(false);
}

bool isElevated() {
  // The current process token's pseudo-handle (GetCurrentProcessToken).
  return win32::tokenElevated(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
}

void writeOut(std::string_view text) {
  writeHandle(STD_OUTPUT_HANDLE, text);
}
void writeErr(std::string_view text) {
  writeHandle(STD_ERROR_HANDLE, text);
}

bool outputIsConsole() {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so output sent to a file or pipe gives
  // false.
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void detachConsole() {
  // Only from System32, so no planted kernel32.dll can answer.
  Module kernel{LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)};
  if (kernel.h == nullptr) return;
  using ListFn = DWORD(WINAPI*)(LPDWORD, DWORD);
  auto list = reinterpret_cast<ListFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel.h, "GetConsoleProcessList")));
  if (list == nullptr) return;
  // Two slots are enough: with more processes the call still returns their number, and a shell
  // sharing the console makes it at least 2.
  DWORD ids[2] = {};
  // Exactly one process on the console: it was made for this one (a double click).
  if (list(ids, 2) == 1) FreeConsole();
}

void messageBox(const std::string& text, const std::string& caption, unsigned style) {
  std::wstring wtext = widen(text);
  std::wstring wcaption = widen(caption);
  // A C string would stop at an embedded null and show only part of the text, so such a text is
  // passed as a null pointer instead.
  const wchar_t* t = text.find('\0') == std::string::npos ? wtext.c_str() : nullptr;
  const wchar_t* c = caption.find('\0') == std::string::npos ? wcaption.c_str() : nullptr;
  MessageBoxW(nullptr, t, c, style);
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return fail(Error(format("GetModuleFileNameW: %s", win32::systemMessage(GetLastError()))));
    // A short buffer gives a truncated path and n equal to its size, so only a smaller n is a
    // whole path. The size goes 260, 520, 1040 until it fits.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::unique_ptr<FileLock>> lockFile(const std::string& path, int timeoutSeconds) {
  // Sharing everything lets rivals open the file too, so they meet at LockFileEx and not here.
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(pathError("open", path, GetLastError()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    OVERLAPPED ov{};
    if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &ov)) {
      return std::make_unique<Win32Lock>(std::move(h));
    }
    DWORD err = GetLastError();
    // These codes mean that another handle holds the range. Waiting cannot cure any other error,
    // so it is reported at once.
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return fail(pathError("lock", path, err));
    }
    // Checked after the attempt, so a timeout of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return std::unique_ptr<FileLock>();
    Sleep(100);
  }
}

namespace {

// The file opened without sharing: nobody else can open its data until this
// handle closes, with the process at the latest.
class ExclusiveLock : public FileLock {
 public:
  explicit ExclusiveLock(Handle h) : h_(std::move(h)) {}

 private:
  // Closing this handle releases the lock, so no destructor has to unlock anything.
  Handle h_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> commandLock(const std::string& path, int timeoutSeconds) {
  // A planted link or second name goes; a file that is left becomes the
  // administrators' alone, so no standard user holds it open from now on.
  if (auto r = protectPath(path, Keep::PrivateFile); !r) return fail(r.error());
  auto sd = win32::protectedDescriptor(Keep::PrivateFile, path);
  if (!sd) return fail(sd.error());
  // Applies only if CreateFileW creates the file; one that exists keeps its own security, which is
  // why protectPath runs first. The structure only points into sd, which must outlive the loop.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  std::wstring wpath = widen(path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    // Share mode 0 is the lock: another open for data fails with a sharing violation. A link is
    // opened itself, not its target, so the check below can see it.
    Handle h(CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // The error is read only on failure, because OPEN_ALWAYS sets ERROR_ALREADY_EXISTS even when
    // it opens an existing file successfully.
    DWORD err = h.valid() ? ERROR_SUCCESS : GetLastError();
    if (err == ERROR_SUCCESS) {
      // Checked through the handle, not the path, so the file examined is the one locked. A second
      // hard link makes the link count 2 and is refused.
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(h.get(), &info)) {
        return fail(pathError("lock", path, GetLastError()));
      }
      if ((win32::attributesOf(info, wpath) &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
          info.nNumberOfLinks != 1) {
        return fail(Error(format("lock %s: not a plain file of its own", path)));
      }
      return std::make_unique<ExclusiveLock>(std::move(h));
    }
    if (err != ERROR_SHARING_VIOLATION) return fail(pathError("lock", path, err));
    if (std::chrono::steady_clock::now() >= deadline) return std::unique_ptr<FileLock>();
    Sleep(100);
  }
}

}  // namespace platform

#include "platform/filelock.h"

#include <windows.h>

#include <string_view>

#include "core/format.h"
#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace platform {

using win32::Handle;
using win32::pathError;
using win32::widen;

namespace {

bool lockWhole(HANDLE h, DWORD flags) {
  OVERLAPPED ov{};
  return LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov) != 0;
}

void unlockWhole(HANDLE h) {
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
}

}  // namespace

struct LockedFile::Native {
  Native(Handle handle, std::string name, LockKind how)
      : h(std::move(handle)), path(std::move(name)), kind(how) {}
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  // Closing alone would let go too, but Windows may take its time over that.
  ~Native() {
    if (locked) unlockWhole(h.get());
  }

  Handle h;
  std::string path;
  LockKind kind;
  bool locked = true;
};

LockedFile::LockedFile() = default;
LockedFile::~LockedFile() = default;
LockedFile::LockedFile(LockedFile&&) noexcept = default;
LockedFile& LockedFile::operator=(LockedFile&&) noexcept = default;

namespace {

// FILE_DISPOSITION_INFO_EX of Windows 10 1709 and later, which MinGW declares
// only for newer _WIN32_WINNT targets than this program's.
constexpr int kFileDispositionInfoEx = 21;  // FILE_INFO_BY_HANDLE_CLASS::FileDispositionInfoEx
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionInfoEx {
  DWORD Flags;
};

// Whether `path` still names the file open at `h`: its last holder may have
// removed it just before this lock was granted. A name whose file is being
// deleted cannot be opened, and a removed one is not found: neither is it.
bool stillNamed(HANDLE h, const std::wstring& wpath) {
  BY_HANDLE_FILE_INFORMATION held{}, named{};
  if (!GetFileInformationByHandle(h, &held)) return false;
  Handle other(CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return other.valid() && GetFileInformationByHandle(other.get(), &named) &&
         held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         held.nFileIndexHigh == named.nFileIndexHigh && held.nFileIndexLow == named.nFileIndexLow;
}

// Deletes the open file through its handle: with POSIX semantics where the
// system has them, so that the name goes as this handle closes even while
// another process still has the file open; else the name goes with the
// file's last handle, and opening it fails until then.
void markDeleted(HANDLE h) {
  DispositionInfoEx ex{kDispositionDelete | kDispositionPosixSemantics};
  if (SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileDispositionInfoEx),
                                 &ex, sizeof ex)) {
    return;
  }
  FILE_DISPOSITION_INFO classic{TRUE};
  (void)SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic);
}

Error busy(const std::string& path, std::string_view why) {
  return Error(format("lock %s: %s", path, why), Error::Cause::Busy);
}

}  // namespace

void LockedFile::releaseRemoving() {
  if (!native) return;
  HANDLE h = native->h.get();
  bool alone = native->kind == LockKind::Exclusive;
  if (!alone) {
    // A shared lock gives way to an exclusive one only when no other holder
    // is left; the removal through this handle takes this very file.
    unlockWhole(h);
    native->locked = alone = lockWhole(h, LOCKFILE_EXCLUSIVE_LOCK);
  }
  if (alone) {
    markDeleted(h);
    // Once a file is marked deleted, closing its handle is all that is left
    // to do with it; that lets go of the lock.
    native->locked = false;
  }
  native.reset();
}

Result<LockedFile> tryLockFile(const std::string& path, LockKind kind) {
  auto sd = win32::protectedDescriptor(Keep::PrivateFile, path);
  if (!sd) return fail(sd.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  const std::wstring wpath = widen(path);
  // Everything shared, so that no holder's open, nor the removal through the
  // last holder's handle, ever fails for another's; DELETE for that removal.
  Handle h(CreateFileW(wpath.c_str(), GENERIC_READ | DELETE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    // A file being deleted cannot be opened until its last handle closes.
    if (err == ERROR_ACCESS_DENIED) return fail(busy(path, "it is being removed"));
    return fail(pathError("open", path, err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) {
    return fail(pathError("stat", path, GetLastError()));
  }
  if ((win32::attributesOf(info, wpath) &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return fail(Error(format("lock %s: not a plain file", path)));
  }
  if (!lockWhole(h.get(), kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return fail(busy(path, "another process holds it"));
    }
    return fail(pathError("lock", path, err));
  }
  LockedFile lock;
  lock.native = std::make_unique<LockedFile::Native>(std::move(h), path, kind);
  if (!stillNamed(lock.native->h.get(), wpath)) return fail(busy(path, "it was removed meanwhile"));
  return lock;
}

}  // namespace platform

#include "platform/win32/entries.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <atomic>

#include "core/format.h"
#include "platform/win32/ntfile.h"

namespace platform::win32 {

namespace {

constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000034);      // OBJECT_NAME_NOT_FOUND
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);  // OBJECT_PATH_NOT_FOUND
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
// A success code: the open went ahead and another process's oplock is being
// broken, which that process must acknowledge.
constexpr NTSTATUS kOplockBreakInProgress = static_cast<NTSTATUS>(0x00000108);

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The entry itself, never what a link leads to; no waiting for an oplock's
// owner; what the backup and restore privileges allow, where they are on.
constexpr ULONG kNoWait =
    FILE_OPEN_REPARSE_POINT | FILE_COMPLETE_IF_OPLOCKED | FILE_OPEN_FOR_BACKUP_INTENT;

// How long a delete may go without progress before it counts as waiting on
// someone: an oplock break is acknowledged at once by a program that means to.
constexpr DWORD kStallMs = 5000;

bool gone(NTSTATUS status) {
  return status == kNotFound || status == kPathNotFound;
}

Error oplocked(const std::string& path) {
  return Error(format("delete %s: another program has an opportunistic lock on it", path));
}

// Deletes what `h` is open on (DELETE, FILE_READ_ATTRIBUTES and
// FILE_WRITE_ATTRIBUTES), read-only or not; its name goes at once where the
// system can do that (POSIX semantics), else when the last handle closes.
DWORD markDeleted(HANDLE h, DWORD attributes) {
  // FILE_DISPOSITION_INFO_EX, by number: the headers show it only to builds
  // that require Windows 10.
  constexpr int kFileDispositionInfoEx = 21;
  struct {
    DWORD Flags;
  } posix{0x1 | 0x2 | 0x10};  // DELETE | POSIX_SEMANTICS | IGNORE_READONLY_ATTRIBUTE
  if (SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileDispositionInfoEx),
                                 &posix, sizeof posix)) {
    return 0;
  }
  DWORD err = GetLastError();
  if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED &&
      err != ERROR_INVALID_FUNCTION) {
    return err;
  }
  // Before Windows 10 1809, and on file systems without POSIX deletes.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO plain{};  // zero times: left as they are
    plain.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (plain.FileAttributes == 0) plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &plain, sizeof plain)) return GetLastError();
  }
  FILE_DISPOSITION_INFO classic{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)
             ? 0
             : GetLastError();
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

Done deleteTree(HANDLE folder, const std::wstring& name, const std::string& path,
                std::atomic<unsigned>& progress) {
  Handle h;
  NTSTATUS status = openRelative(
      folder, name,
      {DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN, kNoWait}, h);
  if (gone(status)) return {};
  if (!NT_SUCCESS(status)) return fail(ntError("delete", path, status));
  if (status == kOplockBreakInProgress) return fail(oplocked(path));
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    return fail(pathError("stat", path, GetLastError()));
  }
  bool folderItself = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (folderItself) {
    // Listed on a second handle, checked to be the same folder.
    Handle list;
    status = openRelative(
        folder, name, {FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN, kNoWait | FILE_DIRECTORY_FILE},
        list);
    if (!NT_SUCCESS(status)) return fail(ntError("list", path, status));
    if (!sameFile(h.get(), list.get())) {
      return fail(Error(format("delete %s: it changed while being deleted", path)));
    }
    auto names = namesIn(list.get(), path);
    if (!names) return fail(names.error());
    for (const std::string& inner : *names) {
      if (auto r = deleteTree(list.get(), widen(inner), path + "\\" + inner, progress); !r) {
        return r;
      }
    }
  }
  if (DWORD err = markDeleted(h.get(), basic.FileAttributes); err != 0) {
    return fail(pathError("delete", path, err));
  }
  if (!h.close()) return fail(pathError("close", path, GetLastError()));
  ++progress;
  // A classic delete leaves the name while someone else holds it open.
  Handle again;
  status = openRelative(folder, name, {FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, kNoWait}, again);
  if (NT_SUCCESS(status) || status == kDeletePending) {
    return fail(Error(format("delete %s: another program holds it open", path)));
  }
  return {};
}

struct DeleteJob {
  HANDLE folder;
  const std::wstring& name;
  const std::string& path;
  std::atomic<unsigned> progress{0};
  Done result;
};

DWORD WINAPI runDelete(void* param) {
  auto* job = static_cast<DeleteJob*>(param);
  job->result = deleteTree(job->folder, job->name, job->path, job->progress);
  return 0;
}

}  // namespace

Result<std::vector<DirEntry>> entriesIn(HANDLE h, const std::string& path) {
  std::vector<DirEntry> entries;
  // 8-byte aligned, as the entries' LARGE_INTEGER members need.
  std::vector<LONGLONG> buffer(8192);
  auto cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, cls, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
      DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) return entries;
      return fail(pathError("list", path, err));
    }
    cls = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") {
        DirEntry entry;
        entry.name = std::move(name);
        entry.attributes = e->FileAttributes;
        // For a reparse point the listing gives its tag in place of the EA size.
        entry.reparseTag = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0;
        entry.size = static_cast<uint64_t>(e->EndOfFile.QuadPart);
        entry.lastWrite = e->LastWriteTime;
        entry.fileId = static_cast<uint64_t>(e->FileId.QuadPart);
        entries.push_back(std::move(entry));
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

Result<std::vector<std::string>> namesIn(HANDLE h, const std::string& path) {
  Result<std::vector<DirEntry>> entries = entriesIn(h, path);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(narrow(e.name));
  return names;
}

std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    std::wstring full = domainLen > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return narrow(full);
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

Result<EntryOwner> ownerIn(HANDLE folder, const std::wstring& name, const std::string& path,
                           PSID folderOwner) {
  Handle h;
  NTSTATUS status = openRelative(
      folder, name, {FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, FILE_OPEN, kNoWait}, h);
  if (!NT_SUCCESS(status)) return fail(ntError("open", path, status));
  OwnerSid own;
  if (DWORD err = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &own.sid,
                                  nullptr, nullptr, nullptr, &own.sd);
      err != ERROR_SUCCESS) {
    return fail(pathError("owner of", path, err));
  }
  EntryOwner out;
  out.account = accountName(own.sid);
  out.strange = !IsWellKnownSid(own.sid, WinLocalSystemSid) &&
                !IsWellKnownSid(own.sid, WinBuiltinAdministratorsSid) &&
                (folderOwner == nullptr || !EqualSid(own.sid, folderOwner));
  return out;
}

Done deleteEntry(HANDLE folder, const std::wstring& name, const std::string& path) {
  // On a thread of its own, so that a delete that waits for another
  // process's oplock break (a set-disposition can) is cancelled rather than
  // waited out: such a wait is cancelable I/O.
  DeleteJob job{folder, name, path, {0}, {}};
  Handle thread(CreateThread(nullptr, 0, runDelete, &job, 0, nullptr));
  if (!thread.valid()) return fail(pathError("delete", path, GetLastError()));
  unsigned seen = 0;
  DWORD still = 0;
  while (WaitForSingleObject(thread.get(), 250) == WAIT_TIMEOUT) {
    unsigned now = job.progress.load();
    still = now == seen ? still + 250 : 0;
    seen = now;
    if (still < kStallMs) continue;
    do {
      CancelSynchronousIo(thread.get());
    } while (WaitForSingleObject(thread.get(), 100) == WAIT_TIMEOUT);
    // It may have ended on its own just before it was cancelled.
    return job.result ? job.result : fail(oplocked(path));
  }
  return job.result;
}

}  // namespace platform::win32

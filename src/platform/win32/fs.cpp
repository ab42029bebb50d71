#include "platform/fs.h"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/win32/entries.h"
#include "platform/win32/fresh.h"
#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace platform {

using win32::Handle;
using win32::narrow;
using win32::pathError;
using win32::widen;

namespace {

Done writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return fail(pathError("write", path, GetLastError()));
    }
    data.remove_prefix(written);
  }
  return {};
}

Result<Handle> createForWrite(const std::string& path, DWORD access, DWORD disposition) {
  Handle h(CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(pathError("open", path, GetLastError()));
  return h;
}

Done writeNew(const std::string& path, std::string_view data) {
  auto h = createForWrite(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return fail(h.error());
  if (auto r = writeAll(h->get(), data, path); !r) return r;
  if (!h->close()) return fail(pathError("close", path, GetLastError()));
  return {};
}

// A scanner, the indexer or a reader holding the file for a moment.
bool isBusy(uint32_t code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

// Someone holds the file without letting others read it. (Access denied is no
// reason to wait here: a reader that may not read will not be let in later.)
bool heldAgainstReaders(uint32_t code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

uint32_t lastCode(BOOL ok) {
  return ok ? 0 : static_cast<uint32_t>(GetLastError());
}

// FILE_RENAME_INFO with the Flags member of Windows 10 1607 and later, which
// MinGW declares only for newer _WIN32_WINNT targets than this program's.
constexpr int kFileRenameInfoEx = 22;  // FILE_INFO_BY_HANDLE_CLASS::FileRenameInfoEx
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
struct RenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

// Renames the open file over `target` with POSIX semantics: the name is
// replaced even while a reader holds the old file open with FILE_SHARE_DELETE.
uint32_t renameByHandle(HANDLE h, const std::wstring& target) {
  size_t bytes = target.size() * sizeof(WCHAR);
  std::vector<unsigned char> buf(sizeof(RenameInfoEx) + bytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, target.data(), bytes);
  return lastCode(
      SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), info,
                                 static_cast<DWORD>(buf.size())));
}

// What systems without POSIX renames (before Windows 10 1607, FAT volumes,
// Wine) answer to renameByHandle.
bool renameUnsupported(uint32_t code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION;
}

// The rename through a handle that every Windows since Vista has (and Wine):
// FileRenameInfo, replacing the target.
uint32_t renameByHandleClassic(HANDLE h, const std::wstring& target) {
  size_t bytes = target.size() * sizeof(WCHAR);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, target.data(), bytes);
  return lastCode(
      SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size())));
}

}  // namespace

namespace win32 {

// A leftover file keeps its owner and access list through CREATE_ALWAYS, so it
// goes first; CREATE_NEW then refuses anything that took its place in between.
// The new file is written and flushed on this handle, which stays open without
// sharing (DELETE access, so that it can be renamed through it). `keep`: the
// owner and list it is created with; none: those its folder passes on.
Result<Handle> writeFreshHandle(const std::string& path, std::string_view data, const Pause& pause,
                                std::optional<Keep> keep) {
  std::wstring wpath = widen(path);
  win32::SecurityDescriptor sd;
  if (keep) {
    auto made = win32::protectedDescriptor(*keep, path);
    if (!made) return fail(made.error());
    sd = std::move(*made);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  // When removing fails for good, the exclusive create reports the problem.
  (void)retryWhileBusy([&] { return lastCode(DeleteFileW(wpath.c_str())); }, isBusy, pause);
  Handle h;
  uint32_t code = retryWhileBusy(
      [&] {
        h.reset(CreateFileW(wpath.c_str(), GENERIC_WRITE | DELETE, 0, sd ? &sa : nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        return h.valid() ? 0 : static_cast<uint32_t>(GetLastError());
      },
      isBusy, pause);
  if (code != 0) return fail(pathError("open", path, code));
  if (auto r = writeAll(h.get(), data, path); !r) return fail(r.error());
  if (!FlushFileBuffers(h.get())) return fail(pathError("sync", path, GetLastError()));
  return h;
}

uint32_t renameOpenFile(HANDLE h, const std::wstring& target, const Pause& pause) {
  uint32_t code = retryWhileBusy([&] { return renameByHandle(h, target); }, isBusy, pause);
  if (renameUnsupported(code)) {
    code = retryWhileBusy([&] { return renameByHandleClassic(h, target); }, isBusy, pause);
  }
  return code;
}

}  // namespace win32

void sleepPause(std::chrono::milliseconds duration) {
  Sleep(static_cast<DWORD>(duration.count()));
}

Result<std::string> readFile(const std::string& path, const Pause& pause) {
  std::wstring wpath = widen(path);
  Handle h;
  uint32_t code = retryWhileBusy(
      [&] {
        h.reset(CreateFileW(wpath.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return h.valid() ? 0 : static_cast<uint32_t>(GetLastError());
      },
      heldAgainstReaders, pause);
  if (code != 0) return fail(pathError("open", path, code));
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
      return fail(pathError("read", path, GetLastError()));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Done writeFile(const std::string& path, std::string_view data) {
  return writeNew(path, data);
}

Done writeFreshFile(const std::string& path, std::string_view data, bool executable) {
  auto h = win32::writeFreshHandle(path, data, sleepPause,
                                   executable ? std::nullopt : std::optional(Keep::PrivateFile));
  if (!h) return fail(h.error());
  if (!h->close()) return fail(pathError("close", path, GetLastError()));
  return {};
}

namespace {

Done replaceWith(const std::string& path, std::string_view data, std::optional<Keep> keep,
                 const Pause& pause) {
  std::string tmp = path + ".tmp";
  std::wstring wtmp = widen(tmp), wpath = widen(path);
  auto h = win32::writeFreshHandle(tmp, data, pause, keep);
  if (!h) {
    DeleteFileW(wtmp.c_str());
    return fail(h.error());
  }
  // Renamed through the handle that wrote it, never closed first: nobody can
  // open the file between its last write and its new name.
  if (uint32_t code = win32::renameOpenFile(h->get(), wpath, pause); code != 0) {
    return fail(pathError("rename", tmp, code));
  }
  if (!h->close()) return fail(pathError("close", path, GetLastError()));
  return {};
}

}  // namespace

Done replaceFile(const std::string& path, std::string_view data, const Pause& pause) {
  return replaceWith(path, data, std::nullopt, pause);
}

Done replaceFile(const std::string& path, std::string_view data, Keep keep, const Pause& pause) {
  return replaceWith(path, data, keep, pause);
}

Done appendFile(const std::string& path, std::string_view record, Keep created,
                const Pause& pause) {
  // Owned by Administrators from the start, whoever's token runs this: a file
  // of the data folder owned by anyone else is taken for planted.
  auto sd = win32::protectedDescriptor(created, path);
  if (!sd) return fail(sd.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  // FILE_APPEND_DATA alone makes every write land at the current end.
  std::wstring wpath = widen(path);
  Handle h;
  uint32_t code = retryWhileBusy(
      [&] {
        h.reset(CreateFileW(wpath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        return h.valid() ? 0 : static_cast<uint32_t>(GetLastError());
      },
      isBusy, pause);
  if (code != 0) return fail(pathError("open", path, code));
  if (auto r = writeAll(h.get(), record, path); !r) return r;
  if (!h.close()) return fail(pathError("close", path, GetLastError()));
  return {};
}

Result<uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return fail(pathError("stat", path, GetLastError()));
  }
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Done makeDirs(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/') && p[p.size() - 2] != ':') {
    p.pop_back();
  }
  if (p.empty() || isDirectory(p)) return {};
  size_t cut = p.find_last_of("\\/");
  if (cut != std::string::npos && cut > 0) {
    std::string parent = p.substr(0, cut);
    // Stop at a drive ("C:") or the root of a UNC share; those are never created.
    bool isRoot = parent.back() == ':' || parent.find_first_not_of("\\/") == std::string::npos;
    if (!isRoot) {
      if (auto r = makeDirs(parent); !r) return r;
    }
  }
  if (!CreateDirectoryW(widen(p).c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isDirectory(p)) return {};
    return fail(pathError("mkdir", p, err));
  }
  return {};
}

Done removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return fail(pathError("remove", path, GetLastError()));
  return {};
}

Done removeDir(const std::string& path) {
  if (!RemoveDirectoryW(widen(path).c_str())) {
    return fail(pathError("remove", path, GetLastError()));
  }
  return {};
}

bool isDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Done makeProtectedDir(const std::string& path, Keep folder) {
  // Owner Administrators; protected (no entries from the parent): SYSTEM and
  // Administrators full control, passed on to files and folders inside, and
  // Users read and execute (for the data folder's files inside only).
  auto sd = win32::protectedDescriptor(folder, path);
  if (!sd) return fail(sd.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (!CreateDirectoryW(widen(path).c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(pathError("mkdir", path, GetLastError()));
  }
  return {};
}

namespace win32 {

Result<SecurityDescriptor> protectedDescriptor(Keep what, const std::string& path) {
  const wchar_t* sddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";  // PrivateFile
  if (what == Keep::Folder) {
    // Passed on to files and folders inside; Users get nothing, on the folder
    // or in it.
    sddl = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  } else if (what == Keep::OpenFolder) {
    sddl = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  } else if (what == Keep::SharedFile) {
    sddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return fail(
        Error(format("security descriptor for %s: %s", path, systemMessage(GetLastError()))));
  }
  return SecurityDescriptor(sd);
}

DWORD attributesOf(const BY_HANDLE_FILE_INFORMATION& info, const std::wstring& path) {
  DWORD attrs = info.dwFileAttributes;
  if (DWORD named = GetFileAttributesW(path.c_str()); named != INVALID_FILE_ATTRIBUTES) {
    attrs |= named;
  }
  return attrs;
}

}  // namespace win32

namespace {

// Backup and restore privileges, enabled while this lives and then put back
// as they were: with them an administrator's open with backup semantics gets
// read and write control of a file whose access list admits nobody else.
class RestorePrivileges {
 public:
  RestorePrivileges() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
    token_.reset(raw);
    struct {
      DWORD count;
      LUID_AND_ATTRIBUTES privileges[2];
    } wanted{2, {}};
    if (!LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &wanted.privileges[0].Luid) ||
        !LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &wanted.privileges[1].Luid)) {
      return;
    }
    wanted.privileges[0].Attributes = wanted.privileges[1].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD size = sizeof before_;
    adjusted_ = AdjustTokenPrivileges(token_.get(), FALSE,
                                      reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted), sizeof before_,
                                      reinterpret_cast<TOKEN_PRIVILEGES*>(&before_), &size) != 0;
  }
  RestorePrivileges(const RestorePrivileges&) = delete;
  RestorePrivileges& operator=(const RestorePrivileges&) = delete;
  ~RestorePrivileges() {
    if (adjusted_) {
      AdjustTokenPrivileges(token_.get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&before_), 0,
                            nullptr, nullptr);
    }
  }

 private:
  Handle token_;
  struct {
    DWORD count;
    LUID_AND_ATTRIBUTES privileges[2];
  } before_{};
  bool adjusted_ = false;
};

// What stands at `path` itself, never where a link leads, with `access`.
Result<Handle> openNoFollow(const std::wstring& wpath, const std::string& path, DWORD access) {
  auto open = [&] {
    return Handle(CreateFileW(
        wpath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  Handle h = open();
  DWORD err = h.valid() ? ERROR_SUCCESS : GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    // Another account's file whose list leaves the administrators out.
    RestorePrivileges privileges;
    h = open();
    err = h.valid() ? ERROR_SUCCESS : GetLastError();
  }
  if (err != ERROR_SUCCESS) return fail(pathError("open", path, err));
  return h;
}

// No data access, so an open without sharing elsewhere (the held command lock)
// is no obstacle.
Result<Handle> openForSecurity(const std::wstring& wpath, const std::string& path) {
  return openNoFollow(wpath, path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES);
}

}  // namespace

Done protectPath(const std::string& path, Keep what) {
  std::wstring wpath = widen(path);
  auto h = openForSecurity(wpath, path);
  if (!h) return isNotExist(h.error()) ? Done() : fail(h.error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h->get(), &info)) {
    return fail(pathError("stat", path, GetLastError()));
  }
  DWORD attrs = win32::attributesOf(info, wpath);
  bool folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (isFolderKind(what) && (!folder || link)) {
    return fail(Error(format("protect %s: not a folder", path)));
  }
  if (!isFolderKind(what) && (link || (!folder && info.nNumberOfLinks != 1))) {
    // By name: removing a link (or a junction, as a folder) takes only the
    // link, while Wine's handle would be the file it leads to.
    h->close();
    BOOL removed = folder ? RemoveDirectoryW(wpath.c_str()) : DeleteFileW(wpath.c_str());
    DWORD err = removed ? ERROR_SUCCESS : GetLastError();
    if (err != ERROR_SUCCESS && !win32::isNotExistCode(err)) {
      return fail(pathError("remove", path, err));
    }
    return {};
  }
  if (!isFolderKind(what) && folder) return {};
  auto want = win32::protectedDescriptor(what, path);
  if (!want) return fail(want.error());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!GetSecurityDescriptorOwner(want->get(), &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(want->get(), &present, &dacl, &defaulted)) {
    return fail(Error(
        format("security descriptor for %s: %s", path, win32::systemMessage(GetLastError()))));
  }
  DWORD err = SetSecurityInfo(
      h->get(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return fail(pathError("protect", path, err));
  return {};
}

namespace {

// Removes the name `path` (a link, or one of a file's several names) and
// nothing it leads to. Links go by name: RemoveDirectoryW removes a junction
// and DeleteFileW a symbolic link, not what they lead to. A second name goes
// through a handle checked to be the same file.
Done removeName(const std::string& path, bool link, bool folder,
                const BY_HANDLE_FILE_INFORMATION& seen) {
  std::wstring wpath = widen(path);
  DWORD err = ERROR_SUCCESS;
  if (link) {
    if (!(folder ? RemoveDirectoryW(wpath.c_str()) : DeleteFileW(wpath.c_str()))) {
      err = GetLastError();
    }
  } else {
    auto h = openNoFollow(wpath, path, DELETE | FILE_READ_ATTRIBUTES);
    if (!h) return isNotExist(h.error()) ? Done() : fail(h.error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h->get(), &info)) {
      return fail(pathError("stat", path, GetLastError()));
    }
    if (info.dwVolumeSerialNumber != seen.dwVolumeSerialNumber ||
        info.nFileIndexHigh != seen.nFileIndexHigh || info.nFileIndexLow != seen.nFileIndexLow) {
      return fail(Error(format("remove %s: it changed while being removed", path)));
    }
    FILE_DISPOSITION_INFO gone{TRUE};
    if (!SetFileInformationByHandle(h->get(), FileDispositionInfo, &gone, sizeof gone)) {
      err = GetLastError();
    }
  }
  if (err != ERROR_SUCCESS && !win32::isNotExistCode(err)) {
    return fail(pathError("remove", path, err));
  }
  return {};
}

struct Sweep {
  const std::function<bool(std::string_view)>* isOwnName;  // directly in the top folder only
  Keep kind;
  Strangers strangers;
  Cleaned found;
};

// Whether `name` in the folder open at `folder` is a stranger's (see
// Strangers), and then deletes it, or leaves it as found.stuck.
Result<bool> deleteIfStrange(HANDLE folder, PSID folderOwner, const std::string& name,
                             const std::string& child, Sweep& sweep) {
  std::wstring wname = widen(name);
  auto owner = win32::ownerIn(folder, wname, child, folderOwner);
  if (!owner) return isNotExist(owner.error()) ? Result<bool>(true) : fail(owner.error());
  if (!owner->strange) return false;
  if (auto r = win32::deleteEntry(folder, wname, child); !r) {
    sweep.found.stuck = Cleaned::Stuck{child, owner->account, r.error()};
  }
  return true;
}

// The folder at `path` gets its own list, passed on to nothing inside, then
// loses its links, second names and, when asked, what others own; folders
// below are cleaned the same way.
Done sweepFolder(const std::string& path, bool top, Sweep& sweep) {
  std::wstring wpath = widen(path);
  auto h = openNoFollow(wpath, path,
                        READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_LIST_DIRECTORY |
                            FILE_READ_ATTRIBUTES | SYNCHRONIZE);
  if (!h) return fail(h.error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h->get(), &info)) {
    return fail(pathError("stat", path, GetLastError()));
  }
  DWORD attrs = win32::attributesOf(info, wpath);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(Error(format("clean %s: not a folder", path)));
  }
  // Unlike SetSecurityInfo, this sets the folder's own descriptor and passes
  // nothing on to what it holds.
  auto own = win32::protectedDescriptor(sweep.kind, path);
  if (!own) return fail(own.error());
  if (!SetKernelObjectSecurity(h->get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               own->get())) {
    return fail(pathError("protect", path, GetLastError()));
  }
  win32::OwnerSid folderOwner;
  if (sweep.strangers == Strangers::Delete) {
    if (DWORD err = GetSecurityInfo(h->get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    &folderOwner.sid, nullptr, nullptr, nullptr, &folderOwner.sd);
        err != ERROR_SUCCESS) {
      return fail(pathError("owner of", path, err));
    }
  }
  auto names = win32::namesIn(h->get(), path);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    std::string child = path + "\\" + name;
    std::wstring wchild = widen(child);
    // Attributes only: no sharing mode stands in the way (the held command lock).
    auto ch = openNoFollow(wchild, child, FILE_READ_ATTRIBUTES);
    if (!ch) {
      if (isNotExist(ch.error())) continue;
      return fail(ch.error());
    }
    BY_HANDLE_FILE_INFORMATION seen{};
    if (!GetFileInformationByHandle(ch->get(), &seen)) {
      return fail(pathError("stat", child, GetLastError()));
    }
    ch->close();
    DWORD childAttrs = win32::attributesOf(seen, wchild);
    bool folder = (childAttrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool link = (childAttrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link || (!folder && seen.nNumberOfLinks > 1)) {
      if (auto r = removeName(child, link, folder, seen); !r) return r;
      continue;
    }
    if (sweep.strangers == Strangers::Delete) {
      auto deleted = deleteIfStrange(h->get(), folderOwner.sid, name, child, sweep);
      if (!deleted) return fail(deleted.error());
      if (sweep.found.stuck) return {};
      if (*deleted) continue;
    }
    if (!folder) continue;
    if (top && (*sweep.isOwnName)(name)) {
      if (RemoveDirectoryW(wchild.c_str())) continue;
      DWORD err = GetLastError();
      if (err == ERROR_DIR_NOT_EMPTY) {
        sweep.found.fullFolders.push_back(name);
        continue;
      }
      if (win32::isNotExistCode(err)) continue;
      return fail(pathError("remove", child, err));
    }
    if (auto r = sweepFolder(child, false, sweep); !r) return r;
    if (sweep.found.stuck) return {};
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> folderEntries(const std::string& dir) {
  auto h = openNoFollow(widen(dir), dir, FILE_LIST_DIRECTORY | SYNCHRONIZE);
  if (!h) return fail(h.error());
  return win32::namesIn(h->get(), dir);
}

Result<Cleaned> cleanFolder(const std::string& path,
                            const std::function<bool(std::string_view name)>& isOwnName,
                            Keep folder, Strangers strangers) {
  Sweep sweep{&isOwnName, folder, strangers, {}};
  // What others own may deny the administrators even the right to read its
  // owner or to delete it: the backup and restore privileges allow both.
  std::optional<RestorePrivileges> privileges;
  if (strangers == Strangers::Delete) privileges.emplace();
  if (auto r = sweepFolder(path, true, sweep); !r) return fail(r.error());
  return std::move(sweep.found);
}

Result<PathOwner> ownerOf(const std::string& path) {
  // The link itself, not where it points.
  Handle h(CreateFileW(widen(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  if (!h.valid()) return fail(pathError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) {
    return fail(pathError("stat", path, GetLastError()));
  }
  win32::OwnerSid own;
  if (DWORD err = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &own.sid,
                                  nullptr, nullptr, nullptr, &own.sd);
      err != ERROR_SUCCESS) {
    return fail(pathError("owner of", path, err));
  }
  DWORD attrs = win32::attributesOf(info, widen(path));
  PathOwner out;
  out.kind = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0               ? PathOwner::Kind::Link
             : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathOwner::Kind::Directory
                                                                       : PathOwner::Kind::Other;
  out.owner = win32::accountName(own.sid);
  out.trusted = IsWellKnownSid(own.sid, WinLocalSystemSid) ||
                IsWellKnownSid(own.sid, WinBuiltinAdministratorsSid);
  if (!out.trusted) {
    // Whoever owns the parent folder can rename anything in it away and put
    // their own in its place, so owning this one gives them nothing more.
    size_t cut = path.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
    if (!folder.empty() && folder.back() == ':') folder += '\\';
    win32::OwnerSid parent;
    if (!folder.empty() && GetNamedSecurityInfoW(widen(folder).c_str(), SE_FILE_OBJECT,
                                                 OWNER_SECURITY_INFORMATION, &parent.sid, nullptr,
                                                 nullptr, nullptr, &parent.sd) == ERROR_SUCCESS) {
      out.trusted = EqualSid(own.sid, parent.sid) != 0;
    }
  }
  return out;
}

char pathSeparator() {
  return '\\';
}

}  // namespace platform

// Restoring out of shadow copies on Windows: the folder restored into, held
// by its handle, and the files and trees copied into it as new ones, each
// with its access list, named streams and encryption.
#include "platform/snapfiles_write.h"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <winefs.h>

#include <optional>
#include <vector>

#include "core/format.h"
#include "platform/restore_rules.h"
#include "platform/win32/entries.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/restore_security.h"
#include "platform/win32/snapfiles_internal.h"
#include "platform/win32/wide.h"

namespace platform {

struct TargetFolder::Native {
  win32::Handle dir;
};
TargetFolder::TargetFolder() = default;
TargetFolder::~TargetFolder() = default;
TargetFolder::TargetFolder(TargetFolder&&) noexcept = default;
TargetFolder& TargetFolder::operator=(TargetFolder&&) noexcept = default;

namespace {

using win32::childOf;
using win32::copyFolder;
using win32::CreateSecurity;
using win32::devicePath;
using win32::finalPath;
using win32::fullPath;
using win32::Handle;
using win32::infoOf;
using win32::isNotFound;
using win32::namedStreams;
using win32::ntError;
using win32::openCopyFolder;
using win32::placeOf;
using win32::shown;
using win32::Stream;

constexpr NTSTATUS kNameCollision =
    static_cast<NTSTATUS>(0xC0000035);  // STATUS_OBJECT_NAME_COLLISION

// The path of an open file or folder, in its usual form ("C:\...").
std::string displayPath(const Handle& h, const std::wstring& fallback) {
  const std::wstring path = finalPath(h.get(), VOLUME_NAME_DOS);
  if (path.empty()) return shown(fallback);
  if (path.starts_with(L"\\\\?\\UNC\\")) return win32::narrow(L"\\\\" + path.substr(8));
  if (path.starts_with(L"\\\\?\\")) return win32::narrow(path.substr(4));
  return win32::narrow(path);
}

// Creates `name` as a new file (or, relative to a file, a new stream) under
// the open `parent`, never by opening an existing name, with `security`.
NTSTATUS createRelative(const Handle& parent, const std::wstring& name, Handle& created,
                        PSECURITY_DESCRIPTOR security = nullptr) {
  return win32::openRelative(
      parent.get(), name,
      {GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
       FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, FILE_ATTRIBUTE_NORMAL,
       security},
      created);
}

// Makes `name` as a new folder under the open `parent`, held by its handle.
NTSTATUS createFolder(const Handle& parent, const std::wstring& name, Handle& created,
                      PSECURITY_DESCRIPTOR security) {
  return win32::openRelative(
      parent.get(), name,
      {FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES |
           FILE_WRITE_ATTRIBUTES,
       FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
       FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, FILE_ATTRIBUTE_NORMAL, security},
      created);
}

// One buffer for all the files a restore copies.
using CopyBuffer = std::vector<char>;

// Copies what `in` holds to `out` through `buffer`: memory does not grow
// with the file.
Done copyData(const Handle& in, const std::string& from, const Handle& out, const std::string& to,
              CopyBuffer& buffer) {
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return fail(win32::pathError("read", from, GetLastError()));
    }
    if (got == 0) return {};
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (!WriteFile(out.get(), buffer.data() + done, got - done, &put, nullptr)) {
        return fail(win32::pathError("write", to, GetLastError()));
      }
      done += put;
    }
  }
}

// "Zone.Identifier" of ":Zone.Identifier:$DATA".
std::string streamLabel(const std::wstring& stream) {
  std::wstring name = stream.starts_with(L":") ? stream.substr(1) : stream;
  if (name.ends_with(L":$DATA")) name.resize(name.size() - 6);
  return win32::narrow(name);
}

// The folder a restore writes into, and what its drive can hold.
struct Target {
  const Handle& dir;
  std::wstring shownPath;  // for messages
  bool namedStreams = true;
  bool persistentAcls = true;
  bool encrypts = false;    // the folder encrypts what is made in it
  bool pathsKnown = false;  // shownPath is the folder's own path, as a tree makes it
};

// Deletes a file this restore made, through its handle, never by its name.
void undoCreate(const Handle& out) {
  FILE_DISPOSITION_INFO gone{TRUE};
  SetFileInformationByHandle(out.get(), FileDispositionInfo, &gone, sizeof gone);
}

// An entry of a copy to restore as a file.
struct SourceFile {
  std::wstring path;
  DWORD attributes = 0;
  DWORD reparseTag = 0;
  // Its last-write time where its folder's listing gave it already, which
  // spares asking its handle.
  std::optional<LARGE_INTEGER> lastWrite;
};

// Makes the new file `name` in the target for an encrypted source, with the
// source's own EFS keys. DuplicateEncryptionInfoFile takes paths: the new
// file's is the held folder's own, by its volume name, and the file made
// there is then opened by name relative to the held folder and checked to be
// the one just made (owned by this process, empty, encrypted, one name), so
// nothing swapped in on the way is ever written to.
Result<bool> createEncrypted(const Target& target, const std::wstring& name,
                             const SourceFile& source, const CreateSecurity& security,
                             Handle& out) {
  const std::wstring folder = finalPath(target.dir.get(), VOLUME_NAME_GUID);
  if (folder.empty()) {
    return fail(
        win32::pathError("find the volume of", win32::narrow(target.shownPath), GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor(), FALSE};
  const DWORD code = DuplicateEncryptionInfoFile(source.path.c_str(), childOf(folder, name).c_str(),
                                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                                 security.descriptor() ? &attributes : nullptr);
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
  const std::string made = win32::narrow(childOf(target.shownPath, name));
  if (code != ERROR_SUCCESS) {
    return fail(errorf(
        "%s is encrypted (EFS) in the snapshot, and its encryption could not be given to %s: %s; "
        "nothing was written for it",
        shown(source.path), made, win32::systemMessage(code)));
  }
  NTSTATUS status = win32::openRelative(
      target.dir.get(), name,
      {GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | READ_CONTROL,
       FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT},
      out);
  if (!NT_SUCCESS(status)) return fail(ntError("open", made, status));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!win32::ownedByThisProcess(out.get()) || !GetFileInformationByHandle(out.get(), &info) ||
      info.nNumberOfLinks != 1 || info.nFileSizeLow != 0 || info.nFileSizeHigh != 0) {
    out.reset();
    return fail(errorf("%s was replaced while it was made; nothing was written to it", made));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0) {
    undoCreate(out);
    out.reset();
    return fail(
        errorf("%s is encrypted (EFS) in the snapshot, and %s was not encrypted when made; it was "
               "not restored rather than written as plain text",
               shown(source.path), made));
  }
  return true;
}

// Restores one file of a copy into the target as `nameFor(n)`, the first n
// whose name is free: its data, its named streams where the target keeps
// them, its access list, its encryption, its time and attributes. With
// `flush` the data is on the disk before it returns. A failure leaves no
// file.
Result<RestoredFile> restoreFile(const SourceFile& source, const Target& target,
                                 const std::function<std::wstring(int)>& nameFor, bool flush,
                                 CopyBuffer& buffer) {
  const std::string shownSource = shown(source.path);
  // A deduplicated or compressed file is opened through its reparse point,
  // so that its filter gives its data; everything else as it is.
  const DWORD through = howToOpen(source.attributes, source.reparseTag) == SourceOpen::Through
                            ? 0
                            : FILE_FLAG_OPEN_REPARSE_POINT;
  Handle in(CreateFileW(source.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        through | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return fail(win32::pathError("open", shownSource, GetLastError()));
  DWORD attributes = source.attributes;
  LARGE_INTEGER lastWrite{};
  if (source.lastWrite) {
    lastWrite = *source.lastWrite;
  } else {
    Result<BY_HANDLE_FILE_INFORMATION> info = infoOf(in, source.path);
    if (!info) return fail(info.error());
    attributes = info->dwFileAttributes;
    lastWrite.LowPart = info->ftLastWriteTime.dwLowDateTime;
    lastWrite.HighPart = static_cast<LONG>(info->ftLastWriteTime.dwHighDateTime);
  }
  const bool encrypted = (attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
  Result<CreateSecurity> security =
      win32::securityFor(in.get(), shownSource, target.persistentAcls);
  if (!security) return fail(security.error());
  Result<std::vector<Stream>> streams = namedStreams(source.path, shownSource);
  if (!streams) return fail(streams.error());

  RestoredFile restored;
  restored.Left.AccessList = security->kept() == AccessKept::Lost;
  if (!target.namedStreams) {
    for (const Stream& s : *streams) restored.Left.Streams.push_back(streamLabel(s.name));
    streams->clear();
  }

  Handle out;
  std::wstring name;
  for (int n = 1;; ++n) {
    name = nameFor(n);
    const std::string shownName = win32::narrow(childOf(target.shownPath, name));
    if (name.empty()) return fail(ntError("create", shownName, kNameCollision));
    if (encrypted) {
      Result<bool> made = createEncrypted(target, name, source, *security, out);
      if (!made) return fail(made.error());
      if (*made) break;
      continue;
    }
    NTSTATUS status = createRelative(target.dir, name, out, security->descriptor());
    if (NT_SUCCESS(status)) break;
    if (status != kNameCollision) return fail(ntError("create", shownName, status));
  }
  // A tree knows its new paths; a single file asks its handle once.
  const std::string made = target.pathsKnown ? win32::narrow(childOf(target.shownPath, name))
                                             : displayPath(out, childOf(target.shownPath, name));
  auto undo = [&](Error why) -> Result<RestoredFile> {
    undoCreate(out);
    return fail(std::move(why));
  };
  if (!encrypted && target.encrypts) {
    // Encrypted with this administrator's key, the file's owner could not
    // open it.
    BY_HANDLE_FILE_INFORMATION now{};
    if (!GetFileInformationByHandle(out.get(), &now) ||
        (now.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
      return undo(
          errorf("%s encrypts what is made in it, with the key of the administrator who "
                 "runs restore: %s was not restored there; restore it with -to into a "
                 "folder that does not encrypt",
                 win32::narrow(target.shownPath), shownSource));
    }
  }
  restored.Path = made;
  if (Done copied = copyData(in, shownSource, out, made, buffer); !copied) {
    return undo(copied.error());
  }
  for (const Stream& stream : *streams) {
    const std::wstring from = source.path + stream.name;
    Handle streamIn(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                through | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!streamIn.valid()) return undo(win32::pathError("open", shown(from), GetLastError()));
    Handle streamOut;
    if (NTSTATUS status = createRelative(out, stream.name, streamOut); !NT_SUCCESS(status)) {
      return undo(ntError("create", made + win32::narrow(stream.name), status));
    }
    if (Done copied = copyData(streamIn, shown(from), streamOut, made, buffer); !copied) {
      return undo(copied.error());
    }
  }
  // The time and attributes last: a write after them would move or meet them.
  FILE_BASIC_INFO basic{};
  basic.LastWriteTime = lastWrite;
  basic.FileAttributes =
      attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (flush && !FlushFileBuffers(out.get())) {
    return undo(win32::pathError("flush", made, GetLastError()));
  }
  if (!SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic)) {
    return undo(win32::pathError("set the time and attributes of", made, GetLastError()));
  }
  return restored;
}

// What the drive of an open folder keeps, and whether the folder encrypts.
void describe(const Handle& dir, bool& namedStreams, bool& persistentAcls) {
  DWORD flags = 0;
  if (GetVolumeInformationByHandleW(dir.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    namedStreams = (flags & FILE_NAMED_STREAMS) != 0;
    persistentAcls = (flags & FILE_PERSISTENT_ACLS) != 0;
  }
}

bool encryptsWhatIsMade(const Handle& dir) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(dir.get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}

Result<Handle> openHeld(const std::wstring& full, const std::string& folder, bool followLink) {
  // No delete sharing: while it is held, nobody can rename or delete it.
  Handle dir(CreateFileW(
      full.c_str(),
      FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES |
          SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (!dir.valid()) return fail(win32::pathError("open", folder, GetLastError()));
  Result<BY_HANDLE_FILE_INFORMATION> info = infoOf(dir, full);
  if (!info) return fail(info.error());
  if (!followLink && (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return fail(
        errorf("%s is a link or junction: restore into the folder it leads to instead", folder));
  }
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(errorf("%s is not a folder", folder));
  }
  return dir;
}

Result<TargetFolder> hold(const std::wstring& full, const std::string& folder, bool followLink) {
  Result<Handle> dir = openHeld(full, folder, followLink);
  if (!dir) return fail(dir.error());
  TargetFolder held;
  held.Path = displayPath(*dir, full);
  if (std::optional<VolumePlace> place = placeOf(dir->get())) held.Place = std::move(*place);
  describe(*dir, held.NamedStreams, held.PersistentAcls);
  held.native = std::make_unique<TargetFolder::Native>();
  held.native->dir = std::move(*dir);
  return held;
}

// A tree is put on the disk once, at its end, through its volume (which
// administrators may flush), not file by file. Where the volume cannot be
// opened, the system writes it out in its own time.
void flushVolume(const TargetFolder& folder) {
  std::wstring volume = win32::widen(folder.Place.Volume);
  if (volume.empty()) return;
  volume.pop_back();  // "\\?\Volume{GUID}": the volume itself, not its root folder
  Handle h(CreateFileW(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr));
  if (h.valid()) (void)FlushFileBuffers(h.get());
}

using win32::DirEntry;

struct TreeCopy {
  std::wstring device;
  const TreeReport& report;
  bool namedStreams = true;
  bool persistentAcls = true;
  CopyBuffer buffer = CopyBuffer(1 << 20);
};

// Copies what the copy's folder `source`, open as `from`, holds into the new
// folder `to`.
Done copyTree(TreeCopy& copy, const std::wstring& source, const Handle& from, const Handle& to,
              const std::string& target, const std::string& relative) {
  Result<std::vector<DirEntry>> entries = win32::entriesIn(from.get(), shown(source));
  if (!entries) {
    copy.report.failed(relative, entries.error());
    return {};
  }
  const Target into{
      to,  win32::widen(target), copy.namedStreams, copy.persistentAcls, encryptsWhatIsMade(to),
      true};
  // Windows may delete the copy at any time: that ends the restore. Asked
  // once a folder, and again whenever something of it cannot be read.
  auto copyGone = [&]() -> std::optional<Error> {
    if (GetFileAttributesW(copy.device.c_str()) == INVALID_FILE_ATTRIBUTES &&
        isNotFound(GetLastError())) {
      return Error(format("the snapshot is gone (%s)", shown(copy.device)), Error::Cause::NotExist);
    }
    return std::nullopt;
  };
  if (std::optional<Error> gone = copyGone()) return fail(*gone);
  for (const DirEntry& e : *entries) {
    const std::wstring src = childOf(source, e.name);
    const std::string name = win32::narrow(e.name);
    const std::string dst = target + "\\" + name;
    const std::string rel = relative.empty() ? name : relative + "\\" + name;
    const bool folder = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    switch (howToOpen(e.attributes, e.reparseTag)) {
      case SourceOpen::Link:
        copy.report.link(rel);
        continue;
      case SourceOpen::OnlineOnly:
        copy.report.onlineOnly(rel, folder);
        continue;
      default:
        break;
    }
    if (folder) {
      Result<Handle> in = openCopyFolder(src);
      if (!in) {
        if (std::optional<Error> gone = copyGone()) return fail(*gone);
        copy.report.failed(rel, in.error());
        continue;
      }
      Result<CreateSecurity> security =
          win32::securityFor(in->get(), shown(src), copy.persistentAcls);
      if (!security) {
        copy.report.failed(rel, security.error());
        continue;
      }
      Handle out;
      if (NTSTATUS status = createFolder(to, e.name, out, security->descriptor());
          !NT_SUCCESS(status)) {
        copy.report.failed(rel, ntError("create", dst, status));
        continue;
      }
      if (Done r = copyTree(copy, src, *in, out, dst, rel); !r) return r;
      FILE_BASIC_INFO basic{};  // zero: left as it is, but the last-write time
      basic.LastWriteTime = e.lastWrite;
      (void)SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic);
      continue;
    }
    Result<RestoredFile> restored = restoreFile(
        SourceFile{src, e.attributes, e.reparseTag, e.lastWrite}, into,
        [&](int n) { return n == 1 ? e.name : std::wstring(); }, false, copy.buffer);
    if (!restored) {
      // A full drive fails every file after this one: the restore stops here.
      if (isNoSpace(restored.error())) return fail(restored.error());
      if (std::optional<Error> gone = copyGone()) return fail(*gone);
      copy.report.failed(rel, restored.error());
      continue;
    }
    if (!restored->Left.Streams.empty() || restored->Left.AccessList) {
      copy.report.leftBehind(rel, restored->Left);
    }
    copy.report.fileDone(rel, e.size);
  }
  return {};
}

}  // namespace

Result<TargetFolder> holdFolderOf(const std::string& path) {
  Result<std::wstring> full = fullPath(path);
  if (!full) return fail(full.error());
  std::wstring parent = *full;
  while (parent.size() > 7 && parent.ends_with(L'\\')) parent.pop_back();
  const size_t slash = parent.find_last_of(L'\\');
  if (slash == std::wstring::npos) return fail(errorf("%s names no file or folder", path));
  parent.erase(slash);
  if (parent.ends_with(L':')) parent += L'\\';
  return hold(parent, shown(parent), true);
}

Result<TargetFolder> holdFolder(const std::string& folder) {
  Result<std::wstring> full = fullPath(folder);
  if (!full) return fail(full.error());
  std::wstring probe = *full;
  while (probe.size() > 7 && probe.ends_with(L'\\')) probe.pop_back();
  std::vector<std::string> missing;
  for (;;) {
    // The folder named is never a link; a folder on the way to it may be.
    Result<TargetFolder> held =
        hold(probe, missing.empty() ? folder : shown(probe), !missing.empty());
    if (held) {
      held->Missing = missing;
      held->Place.Names.insert(held->Place.Names.end(), missing.begin(), missing.end());
      for (const std::string& name : missing) {
        held->Path += (held->Path.ends_with('\\') ? "" : "\\") + name;
      }
      return held;
    }
    const size_t slash = probe.find_last_of(L'\\');
    if (!isNotExist(held.error()) || slash == std::wstring::npos || slash + 1 == probe.size() ||
        probe.ends_with(L":")) {
      return fail(held.error());
    }
    missing.insert(missing.begin(), win32::narrow(probe.substr(slash + 1)));
    probe.erase(slash);
    if (probe.ends_with(L':')) probe += L'\\';
  }
}

Done makeMissing(TargetFolder& folder) {
  std::string path = displayPath(folder.native->dir, win32::widen(folder.Path));
  for (const std::string& name : folder.Missing) {
    if (!isPlainName(name))
      return fail(errorf("\"%s\" is no name a folder can be made with", name));
    path += (path.ends_with("\\") ? "" : "\\") + name;
    Handle made;
    if (NTSTATUS status = createFolder(folder.native->dir, win32::widen(name), made, nullptr);
        !NT_SUCCESS(status)) {
      return fail(ntError("create", path, status));
    }
    folder.native->dir = std::move(made);
  }
  folder.Missing.clear();
  return {};
}

Result<uint64_t> freeBytes(const TargetFolder& folder) {
  // The drive of the held folder itself, by its volume name where Windows
  // gives one: a path typed again could lead elsewhere.
  std::wstring root = win32::widen(folder.Place.Volume);
  if (root.empty()) root = finalPath(folder.native->dir.get(), VOLUME_NAME_DOS);
  if (root.empty()) root = win32::widen(folder.Path);
  if (!root.ends_with(L'\\')) root += L'\\';
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) {
    return fail(win32::pathError("read the free space of", folder.Path, GetLastError()));
  }
  return available.QuadPart;
}

void distrustUserJunctions() {
  // Windows 10 and later; older Windows lacks the policy, and its refusal
  // changes nothing.
  struct RedirectionTrustPolicy {
    DWORD Flags;  // bit 0: EnforceRedirectionTrust
  } policy{1};
  constexpr int kProcessRedirectionTrustPolicy = 16;
  using SetPolicy = BOOL(WINAPI*)(int, PVOID, SIZE_T);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto set = kernel ? reinterpret_cast<SetPolicy>(reinterpret_cast<void*>(
                          GetProcAddress(kernel, "SetProcessMitigationPolicy")))
                    : nullptr;
  if (set != nullptr) (void)set(kProcessRedirectionTrustPolicy, &policy, sizeof policy);
}

Result<RestoredFile> restoreFromCopy(const std::string& device,
                                     const std::vector<std::string>& names,
                                     const TargetFolder& folder,
                                     const std::function<std::string(int)>& nameFor) {
  Result<FileFacts> facts = factsInCopy(device, names);
  if (!facts) return fail(facts.error());
  std::wstring source = devicePath(device);
  for (const auto& n : names) source += L"\\" + win32::widen(n);
  if (!facts->Found) return fail(errorf("%s is not in the snapshot", shown(source)));
  const Handle& dir = folder.native->dir;
  const Target target{dir,
                      win32::widen(folder.Path),
                      folder.NamedStreams,
                      folder.PersistentAcls,
                      encryptsWhatIsMade(dir),
                      false};
  CopyBuffer buffer(1 << 20);
  return restoreFile(
      SourceFile{source, facts->Attributes, facts->ReparseTag, std::nullopt}, target,
      [&](int n) { return win32::widen(nameFor(n)); }, true, buffer);
}

Result<std::string> restoreTreeFromCopy(const std::string& device,
                                        const std::vector<std::string>& names,
                                        const TargetFolder& folder,
                                        const std::function<std::string(int)>& nameFor,
                                        const TreeReport& report) {
  Result<std::wstring> source = copyFolder(device, names);
  if (!source) return fail(source.error());
  Result<Handle> from = openCopyFolder(*source);
  if (!from) return fail(from.error());
  Result<CreateSecurity> security =
      win32::securityFor(from->get(), shown(*source), folder.PersistentAcls);
  if (!security) return fail(security.error());
  // Made new and held by the handle its creation gives: nothing can be
  // swapped in between making it and writing into it.
  Handle top;
  std::string name;
  for (int n = 1;; ++n) {
    name = nameFor(n);
    NTSTATUS status =
        createFolder(folder.native->dir, win32::widen(name), top, security->descriptor());
    if (NT_SUCCESS(status)) break;
    if (status != kNameCollision)
      return fail(ntError(
          "create", win32::narrow(childOf(win32::widen(folder.Path), win32::widen(name))), status));
  }
  const std::string target =
      displayPath(top, childOf(win32::widen(folder.Path), win32::widen(name)));
  report.started(target);
  TreeCopy copy{devicePath(device) + L"\\", report, folder.NamedStreams, folder.PersistentAcls};
  if (Done r = copyTree(copy, *source, *from, top, target, ""); !r) return fail(r.error());
  // The top folder's own last-write time, as the copy has it.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(from->get(), FileBasicInfo, &basic, sizeof basic)) {
    FILE_BASIC_INFO onlyTime{};
    onlyTime.LastWriteTime = basic.LastWriteTime;
    (void)SetFileInformationByHandle(top.get(), FileBasicInfo, &onlyTime, sizeof onlyTime);
  }
  flushVolume(folder);
  return target;
}

}  // namespace platform

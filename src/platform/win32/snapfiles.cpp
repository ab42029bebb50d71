// Files inside shadow copies on Windows. A copy's device is
// \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN; its files are read with
// their own access lists (no backup privilege), as Explorer reads them. A copy
// never changes, so checking each name on the way for a link, one open at a
// time, is as good as walking by handle.
#include "platform/snapfiles.h"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <winefs.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "core/format.h"
#include "platform/restore_rules.h"
#include "platform/win32/entries.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/restore_security.h"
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

using win32::CreateSecurity;
using win32::Handle;
using win32::ntError;

constexpr NTSTATUS kNameCollision =
    static_cast<NTSTATUS>(0xC0000035);  // STATUS_OBJECT_NAME_COLLISION

bool isNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// An absolute path in the form that is not held to MAX_PATH.
std::wstring longForm(const std::wstring& full) {
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Result<std::wstring> fullPath(const std::string& path) {
  const std::wstring wide = win32::widen(path);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n == 0) return fail(win32::pathError("resolve", path, GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return longForm(buffer);
    }
    buffer.resize(n);
  }
}

// The device path of a copy as it can be opened: a stand-in's folder path
// (under Wine) in the long form too.
std::wstring devicePath(const std::string& device) {
  std::wstring wide = win32::widen(device);
  if (wide.size() > 2 && wide[1] == L':') return longForm(wide);
  return wide;
}

// A path as people write it: without the long form's "\\?\".
std::string shown(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return win32::narrow(L"\\\\" + path.substr(8));
  if (path.starts_with(L"\\\\?\\") && path.size() > 6 && path[5] == L':') {
    return win32::narrow(path.substr(4));
  }
  return win32::narrow(path);
}

// `name` in the folder at `folder`, which may be a root ending in "\\".
std::wstring childOf(const std::wstring& folder, const std::wstring& name) {
  return folder.ends_with(L'\\') ? folder + name : folder + L"\\" + name;
}

Handle openForFacts(const std::wstring& path, bool followLinks) {
  return Handle(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
}

Time fromFileTime(const FILETIME& ft) {
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  const int64_t sinceUnix = static_cast<int64_t>(ticks) - 116444736000000000;  // 1601 to 1970
  int64_t seconds = sinceUnix / 10000000, rest = sinceUnix % 10000000;
  if (rest < 0) rest += 10000000, --seconds;
  return Time::fromUnix(seconds, static_cast<int32_t>(rest * 100), 0);
}

FileFacts factsOf(const BY_HANDLE_FILE_INFORMATION& info, DWORD reparseTag) {
  FileFacts f;
  f.Folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.Found = !f.Folder;
  f.Size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  f.LastWrite = fromFileTime(info.ftLastWriteTime);
  f.Attributes = info.dwFileAttributes;
  f.ReparseTag = reparseTag;
  f.OnlineOnly = f.Found && howToOpen(f.Attributes, f.ReparseTag) == SourceOpen::OnlineOnly;
  f.Encrypted = (info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
  return f;
}

Result<BY_HANDLE_FILE_INFORMATION> infoOf(const Handle& h, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) {
    return fail(win32::pathError("read the attributes of", shown(path), GetLastError()));
  }
  return info;
}

// The reparse tag of an open reparse point; a tag that cannot be read is
// taken for a link, which is never followed.
DWORD reparseTagOf(const Handle& h, const BY_HANDLE_FILE_INFORMATION& info) {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return tag::kSymlink;
  }
  return tag.ReparseTag;
}

// The path of an open file or folder, as `kind` names its volume.
std::wstring finalPath(HANDLE h, DWORD kind) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), kind);
    if (n == 0) return std::wstring();
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n);
  }
}

// The path of an open file or folder, in its usual form ("C:\...").
std::string displayPath(const Handle& h, const std::wstring& fallback) {
  const std::wstring path = finalPath(h.get(), VOLUME_NAME_DOS);
  if (path.empty()) return shown(fallback);
  if (path.starts_with(L"\\\\?\\UNC\\")) return win32::narrow(L"\\\\" + path.substr(8));
  if (path.starts_with(L"\\\\?\\")) return win32::narrow(path.substr(4));
  return win32::narrow(path);
}

// Where an open file or folder lies: "\\?\Volume{GUID}\" and the names below.
std::optional<VolumePlace> placeOf(HANDLE h) {
  const std::wstring path = finalPath(h, VOLUME_NAME_GUID);
  const size_t end = path.find(L"}\\");
  if (!path.starts_with(L"\\\\?\\Volume{") || end == std::wstring::npos) return std::nullopt;
  VolumePlace place;
  place.Volume = win32::narrow(path.substr(0, end + 2));
  const std::wstring rest = path.substr(end + 2);
  for (size_t start = 0; start < rest.size();) {
    size_t slash = rest.find(L'\\', start);
    if (slash == std::wstring::npos) slash = rest.size();
    if (slash > start) place.Names.push_back(win32::narrow(rest.substr(start, slash - start)));
    start = slash + 1;
  }
  return place;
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

struct Stream {
  std::wstring name;  // ":Zone.Identifier:$DATA"
  uint64_t size = 0;
};

// The named streams of a file, its data stream left out.
Result<std::vector<Stream>> namedStreams(const std::wstring& path, const std::string& shown) {
  std::vector<Stream> streams;
  WIN32_FIND_STREAM_DATA data{};
  HANDLE find = FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &data, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // No stream but the data stream, or a file system without streams.
    if (code == ERROR_HANDLE_EOF || code == ERROR_INVALID_PARAMETER ||
        code == ERROR_CALL_NOT_IMPLEMENTED || code == ERROR_NOT_SUPPORTED) {
      return streams;
    }
    return fail(win32::pathError("list the streams of", shown, code));
  }
  do {
    std::wstring name = data.cStreamName;
    if (name != L"::$DATA") {
      streams.push_back(Stream{name, static_cast<uint64_t>(data.StreamSize.QuadPart)});
    }
  } while (FindNextStreamW(find, &data));
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_HANDLE_EOF) return fail(win32::pathError("list the streams of", shown, code));
  return streams;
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

// The folder at `path` in a copy, opened to list it and read its access list.
Result<Handle> openCopyFolder(const std::wstring& path) {
  Handle h(CreateFileW(
      path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return fail(win32::pathError("open", shown(path), GetLastError()));
  return h;
}

Done measure(const std::wstring& path, TreeSize& size) {
  Result<Handle> h = openCopyFolder(path);
  if (!h) return fail(h.error());
  Result<std::vector<DirEntry>> entries = win32::entriesIn(h->get(), shown(path));
  if (!entries) return fail(entries.error());
  for (const DirEntry& e : *entries) {
    const std::wstring child = childOf(path, e.name);
    switch (howToOpen(e.attributes, e.reparseTag)) {
      case SourceOpen::Link:
      case SourceOpen::OnlineOnly:
        continue;
      default:
        break;
    }
    if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // A folder that cannot be listed: the restore itself names it.
      if (!measure(child, size)) ++size.Unlisted;
      continue;
    }
    ++size.Files;
    size.Bytes += e.size;
    if (Result<std::vector<Stream>> streams = namedStreams(child, shown(child))) {
      for (const Stream& s : *streams) size.Bytes += s.size;
    }
  }
  return {};
}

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

// The path of the folder at `names` in the copy, when it is one (not a link).
Result<std::wstring> copyFolder(const std::string& device, const std::vector<std::string>& names) {
  Result<FileFacts> facts = factsInCopy(device, names);
  if (!facts) return fail(facts.error());
  std::wstring source = devicePath(device);
  for (const auto& n : names) source += L"\\" + win32::widen(n);
  if (names.empty()) source += L"\\";  // the root folder, not the volume
  if (!facts->Folder || !facts->Link.empty()) {
    return fail(errorf("%s is not a folder in the snapshot", shown(source)));
  }
  if (howToOpen(facts->Attributes, facts->ReparseTag) == SourceOpen::OnlineOnly) {
    return fail(
        errorf("%s was an online-only folder in the snapshot: its contents were in the "
               "cloud, not on the drive; get them from the cloud service's own version "
               "history",
               shown(source)));
  }
  return source;
}

}  // namespace

Result<VolumePlace> placeOnVolume(const std::string& path) {
  Result<std::wstring> full = fullPath(path);
  if (!full) return fail(full.error());
  std::wstring probe = *full;
  std::vector<std::string> missing;
  for (;;) {
    Handle h = openForFacts(probe, true);
    if (h.valid()) {
      std::optional<VolumePlace> place = placeOf(h.get());
      if (!place) {
        const DWORD code = GetLastError();
        const std::wstring named = finalPath(h.get(), VOLUME_NAME_GUID);
        if (named.empty()) return fail(win32::pathError("find the volume of", path, code));
        return fail(
            errorf("%s is on no volume that Windows names (%s)", path, win32::narrow(named)));
      }
      place->Names.insert(place->Names.end(), missing.begin(), missing.end());
      return *place;
    }
    const DWORD code = GetLastError();
    const size_t slash = probe.find_last_of(L'\\');
    // Up to the nearest folder that exists, never past the root.
    if (!isNotFound(code) || slash == std::wstring::npos || slash + 1 == probe.size()) {
      return fail(win32::pathError("open", path, code));
    }
    missing.insert(missing.begin(), win32::narrow(probe.substr(slash + 1)));
    probe.erase(slash);
    if (probe.ends_with(L':')) probe += L'\\';  // "\\?\C:" is the drive; its root is "\\?\C:\"
  }
}

Result<FileFacts> factsInCopy(const std::string& device, const std::vector<std::string>& names) {
  std::wstring path = devicePath(device);
  FileFacts facts;
  if (names.empty()) {
    // The drive's root folder.
    Handle h = openForFacts(path + L"\\", false);
    if (!h.valid()) return fail(win32::pathError("open", shown(path), GetLastError()));
    Result<BY_HANDLE_FILE_INFORMATION> info = infoOf(h, path);
    if (!info) return fail(info.error());
    return factsOf(*info, 0);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    path += L"\\" + win32::widen(names[i]);
    Handle h = openForFacts(path, false);
    if (!h.valid()) {
      const DWORD code = GetLastError();
      if (isNotFound(code)) return FileFacts{};
      return fail(win32::pathError("open", shown(path), code));
    }
    Result<BY_HANDLE_FILE_INFORMATION> info = infoOf(h, path);
    if (!info) return fail(info.error());
    const DWORD tag = reparseTagOf(h, *info);
    if (howToOpen(info->dwFileAttributes, tag) == SourceOpen::Link) {
      FileFacts link;
      link.Link = shown(path);
      return link;
    }
    facts = factsOf(*info, tag);
    if (i + 1 < names.size() && !facts.Folder) return FileFacts{};
  }
  return facts;
}

Result<FileFacts> factsNow(const std::string& path) {
  Result<std::wstring> full = fullPath(path);
  if (!full) return fail(full.error());
  Handle h = openForFacts(*full, true);
  if (!h.valid()) {
    const DWORD code = GetLastError();
    if (isNotFound(code)) return FileFacts{};
    return fail(win32::pathError("open", path, code));
  }
  Result<BY_HANDLE_FILE_INFORMATION> info = infoOf(h, *full);
  if (!info) return fail(info.error());
  return factsOf(*info, reparseTagOf(h, *info));
}

Result<uint64_t> bytesInCopy(const std::string& device, const std::vector<std::string>& names) {
  Result<FileFacts> facts = factsInCopy(device, names);
  if (!facts) return fail(facts.error());
  std::wstring source = devicePath(device);
  for (const auto& n : names) source += L"\\" + win32::widen(n);
  uint64_t bytes = facts->Size;
  Result<std::vector<Stream>> streams = namedStreams(source, shown(source));
  if (!streams) return fail(streams.error());
  for (const Stream& s : *streams) bytes += s.size;
  return bytes;
}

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

Result<TreeSize> sizeInCopy(const std::string& device, const std::vector<std::string>& names) {
  Result<std::wstring> source = copyFolder(device, names);
  if (!source) return fail(source.error());
  TreeSize size;
  if (Done r = measure(*source, size); !r) return fail(r.error());
  return size;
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

struct TreeLister::Native {
  Handle top;
  std::wstring path;
  // The folder whose subfolders identify read last, held open: a walk depth
  // first asks for one folder's subfolders one after another, so each costs
  // one open relative to it, not one per name from the top.
  struct Parent {
    std::string relative;
    std::wstring path;
    Handle dir;
  };
  mutable std::optional<Parent> parent;
};
TreeLister::TreeLister() = default;
TreeLister::~TreeLister() = default;
TreeLister::TreeLister(TreeLister&&) noexcept = default;
TreeLister& TreeLister::operator=(TreeLister&&) noexcept = default;

namespace {

// FILE_INFO_BY_HANDLE_CLASS values and FILE_ID_EXTD_DIR_INFO from Windows 8
// on, which the headers hide from a build for Windows 7.
constexpr int kFileIdExtdDirectoryInfo = 19;
constexpr int kFileIdExtdDirectoryRestartInfo = 20;
struct IdExtdDirInfo {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  ULONG EaSize;
  ULONG ReparsePointTag;
  BYTE FileId[16];  // FILE_ID_128
  WCHAR FileName[1];
};
static_assert(offsetof(IdExtdDirInfo, FileName) == 88);

struct IdEntry {
  DirEntry entry;
  std::optional<FileId> id;  // none where the file system gives none (zero)
};

// The entries of the folder open at `h` with their 128-bit file IDs (ReFS
// needs all of them); before Windows 8, or where the file system has no such
// listing, with the 64-bit ones.
Result<std::vector<IdEntry>> entriesWithIds(HANDLE h, const std::string& path) {
  std::vector<IdEntry> out;
  std::vector<LONGLONG> buffer(8192);  // 8-byte aligned, as the entries need
  int cls = kFileIdExtdDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(cls), buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) return out;
      if (cls != kFileIdExtdDirectoryRestartInfo ||
          (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED &&
           err != ERROR_INVALID_FUNCTION && err != ERROR_INVALID_LEVEL)) {
        return fail(win32::pathError("list", path, err));
      }
      Result<std::vector<DirEntry>> plain = win32::entriesIn(h, path);
      if (!plain) return fail(plain.error());
      for (DirEntry& e : *plain) {
        const uint64_t id = e.fileId;
        out.push_back({std::move(e), id == 0 ? std::nullopt : std::optional(FileId{0, id})});
      }
      return out;
    }
    cls = kFileIdExtdDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const IdExtdDirInfo*>(bytes + at);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") {
        IdEntry entry;
        entry.entry.name = std::move(name);
        entry.entry.attributes = e->FileAttributes;
        entry.entry.reparseTag =
            (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->ReparsePointTag : 0;
        entry.entry.size = static_cast<uint64_t>(e->EndOfFile.QuadPart);
        entry.entry.lastWrite = e->LastWriteTime;
        FileId id;
        std::memcpy(&id.Low, e->FileId, 8);
        std::memcpy(&id.High, e->FileId + 8, 8);
        if (id != FileId{}) entry.id = id;
        out.push_back(std::move(entry));
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

Result<TreeLister> listerOf(Handle top, const std::wstring& path) {
  TreeLister lister;
  lister.Path = shown(path);
  lister.native = std::make_unique<TreeLister::Native>();
  lister.native->top = std::move(top);
  lister.native->path = path;
  return lister;
}

// `name` in the open folder `dir` (at `path`, which becomes the name's),
// opened as itself with `access`: a link or junction put in its place since
// it was listed (on the live drive) is not entered. A user's oplock on the
// folder is not waited for: the open goes ahead while the break is under way.
Done openChild(HANDLE dir, const std::wstring& name, ACCESS_MASK access, std::wstring& path,
               Handle& opened) {
  path = childOf(path, name);
  Handle next;
  const NTSTATUS status = win32::openRelative(
      dir, name,
      {access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
       FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
           FILE_COMPLETE_IF_OPLOCKED},
      next);
  if (!NT_SUCCESS(status)) return fail(ntError("open", shown(path), status));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(next.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail(win32::pathError("read the attributes of", shown(path), GetLastError()));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      howToOpen(tag.FileAttributes, tag.ReparseTag) == SourceOpen::Link) {
    return fail(errorf("%s is a link: it is not followed", shown(path)));
  }
  opened = std::move(next);
  return {};
}

// The folder `relative` below the lister's top, opened name by name from the
// top's handle with `access`, never through a link, junction or mount point;
// `held` keeps it open (the top's own handle is returned for "").
Result<HANDLE> openBelow(const TreeLister::Native& native, const std::string& relative,
                         ACCESS_MASK access, Handle& held, std::wstring& path) {
  path = native.path;
  HANDLE dir = native.top.get();
  for (size_t start = 0; start < relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::wstring wide = win32::widen(relative.substr(start, end - start));
    start = end + 1;
    Handle next;
    if (Done r = openChild(dir, wide, access, path, next); !r) return fail(r.error());
    held = std::move(next);
    dir = held.get();
  }
  return dir;
}

// FILE_ID_INFO, from Windows 8 on (hidden from a build for Windows 7 too).
constexpr int kFileIdInfo = 18;
struct IdInfo {
  ULONGLONG VolumeSerialNumber;
  BYTE FileId[16];  // FILE_ID_128
};

// The 128-bit ID of an open file (ReFS needs all of it), else the 64-bit
// index; none where the file system gives neither.
std::optional<FileId> fileIdOf(HANDLE h) {
  IdInfo info{};
  if (GetFileInformationByHandleEx(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileIdInfo), &info,
                                   sizeof info)) {
    FileId id;
    std::memcpy(&id.Low, info.FileId, 8);
    std::memcpy(&id.High, info.FileId + 8, 8);
    if (id != FileId{}) return id;
  }
  BY_HANDLE_FILE_INFORMATION by{};
  if (GetFileInformationByHandle(h, &by)) {
    const uint64_t index = (uint64_t{by.nFileIndexHigh} << 32) | by.nFileIndexLow;
    if (index != 0) return FileId{0, index};
  }
  return std::nullopt;
}

}  // namespace

Result<FolderIdentity> TreeLister::identify(const std::string& relative) const {
  Handle held;
  std::wstring path = native->path;
  HANDLE dir = native->top.get();
  if (!relative.empty()) {
    const size_t slash = relative.rfind('/');
    const std::string above = slash == std::string::npos ? "" : relative.substr(0, slash);
    if (!native->parent || native->parent->relative != above) {
      native->parent.reset();
      Native::Parent opened{above, {}, {}};
      Result<HANDLE> at = openBelow(*native, above, FILE_READ_ATTRIBUTES, opened.dir, opened.path);
      if (!at) return fail(at.error());
      native->parent = std::move(opened);
    }
    // No handle of its own for the top, which the lister holds.
    const HANDLE parent = native->parent->dir.valid() ? native->parent->dir.get() : dir;
    path = native->parent->path;
    const std::wstring name =
        win32::widen(slash == std::string::npos ? relative : relative.substr(slash + 1));
    if (Done r = openChild(parent, name, FILE_READ_ATTRIBUTES, path, held); !r) {
      return fail(r.error());
    }
    dir = held.get();
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(dir, FileBasicInfo, &basic, sizeof basic)) {
    return fail(win32::pathError("read the attributes of", shown(path), GetLastError()));
  }
  FolderIdentity identity;
  identity.LastWrite = fromFileTime(
      FILETIME{basic.LastWriteTime.LowPart, static_cast<DWORD>(basic.LastWriteTime.HighPart)});
  identity.Id = fileIdOf(dir);
  return identity;
}

Result<FolderListing> TreeLister::list(const std::string& relative) const {
  Handle held;
  std::wstring path;
  Result<HANDLE> dir =
      openBelow(*native, relative, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, held, path);
  if (!dir) return fail(dir.error());
  Result<std::vector<IdEntry>> entries = entriesWithIds(*dir, shown(path));
  if (!entries) return fail(entries.error());
  FolderListing out;
  for (const IdEntry& e : *entries) {
    const std::string name = win32::narrow(e.entry.name);
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const bool folder = (e.entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const SourceOpen how = howToOpen(e.entry.attributes, e.entry.reparseTag);
    if (how == SourceOpen::Link) {
      out.Links.push_back(rel);
      continue;
    }
    if (folder && how == SourceOpen::OnlineOnly) out.OnlineOnly.push_back(rel);
    TreeEntry entry;
    entry.Path = rel;
    entry.Folder = folder;
    entry.Size = folder ? 0 : e.entry.size;
    const FILETIME written{e.entry.lastWrite.LowPart,
                           static_cast<DWORD>(e.entry.lastWrite.HighPart)};
    entry.LastWrite = fromFileTime(written);
    entry.Id = e.id;
    out.Entries.push_back(std::move(entry));
  }
  return out;
}

Result<TreeLister> listInCopy(const std::string& device, const std::vector<std::string>& names) {
  Result<std::wstring> source = copyFolder(device, names);
  if (!source) return fail(source.error());
  Result<Handle> top = openCopyFolder(*source);
  if (!top) return fail(top.error());
  return listerOf(std::move(*top), *source);
}

Result<TreeLister> listNow(const std::string& path) {
  Result<std::wstring> full = fullPath(path);
  if (!full) return fail(full.error());
  Handle top(CreateFileW(full->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!top.valid()) return fail(win32::pathError("open", path, GetLastError()));
  return listerOf(std::move(top), *full);
}

Result<std::string> currentFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return fail(win32::pathError("read", "the current folder", GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return win32::narrow(buffer);
    }
    buffer.resize(n);
  }
}

Result<std::string> volumeRoot(const std::string& volume) {
  const std::wstring name = win32::widen(volume);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD needed = 0;
    if (GetVolumePathNamesForVolumeNameW(name.c_str(), buffer.data(),
                                         static_cast<DWORD>(buffer.size()), &needed)) {
      break;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_MORE_DATA || needed <= buffer.size()) {
      return fail(win32::pathError("find the drive letter of", volume, code));
    }
    buffer.resize(needed);
  }
  // A list of names, each ended by a NUL, the list by another: a drive
  // letter where the volume has one, else the first folder it is mounted on.
  std::wstring first;
  for (size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
    const std::wstring path(buffer.c_str() + at);
    if (path.size() == 3 && path[1] == L':') return win32::narrow(path);
    if (first.empty()) first = path;
    at += path.size() + 1;
  }
  return first.empty() ? volume : win32::narrow(first);
}

}  // namespace platform

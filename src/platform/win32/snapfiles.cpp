// Files inside shadow copies on Windows. A copy's device is
// \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN; its files are read with
// their own access lists (no backup privilege), as Explorer reads them. A copy
// never changes, so checking each name on the way for a link, one open at a
// time, is as good as walking by handle.
#include "platform/snapfiles.h"

#include <windows.h>

#include <vector>

#include "core/format.h"
#include "platform/win32/entries.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

using win32::Handle;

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

// A cloud file whose data stayed in the cloud (OneDrive and other sync
// clients' placeholders): the copy holds no data to restore.
constexpr DWORD kOnlineOnly = 0x00400000 /* RECALL_ON_DATA_ACCESS */ |
                              0x00040000 /* RECALL_ON_OPEN */ | FILE_ATTRIBUTE_OFFLINE;

FileFacts factsOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileFacts f;
  f.Folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.Found = !f.Folder;
  f.Size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  f.LastWrite = fromFileTime(info.ftLastWriteTime);
  f.OnlineOnly = f.Found && (info.dwFileAttributes & kOnlineOnly) != 0;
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

// A link or junction (a name surrogate), as opposed to a reparse point that
// holds the file's own data (deduplicated or compressed files).
bool isNameSurrogate(const Handle& h, const BY_HANDLE_FILE_INFORMATION& info) {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsReparseTagNameSurrogate(tag.ReparseTag);
}

// The path of an open file or folder, in its usual form ("C:\...").
std::string displayPath(const Handle& h, const std::wstring& fallback) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                        VOLUME_NAME_DOS);
    if (n == 0) return shown(fallback);
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n);
  }
  if (buffer.starts_with(L"\\\\?\\UNC\\")) return win32::narrow(L"\\\\" + buffer.substr(8));
  if (buffer.starts_with(L"\\\\?\\")) return win32::narrow(buffer.substr(4));
  return win32::narrow(buffer);
}

using win32::ntError;

// Creates `name` as a new file (or, relative to a file, a new stream) under
// the open `parent`, never by opening an existing name.
NTSTATUS createRelative(const Handle& parent, const std::wstring& name, Handle& created) {
  return win32::openRelative(parent.get(), name,
                             {GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                              FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT},
                             created);
}

// Copies what `in` holds to `out` through a fixed buffer: memory does not grow
// with the file.
Done copyData(const Handle& in, const std::string& from, const Handle& out, const std::string& to) {
  std::vector<char> buffer(1 << 20);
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

// The named streams of a file (":Zone.Identifier:$DATA", ...), its data
// stream left out.
Result<std::vector<std::wstring>> namedStreams(const std::wstring& path, const std::string& shown) {
  std::vector<std::wstring> streams;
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
    if (name != L"::$DATA") streams.push_back(name);
  } while (FindNextStreamW(find, &data));
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_HANDLE_EOF) return fail(win32::pathError("list the streams of", shown, code));
  return streams;
}

// Copies the open file `in` (at `source` in a copy) into the new file `out`:
// content, the named streams, then the last-write time and the read-only,
// hidden and system attributes, which a write after them would move or meet.
// On failure the new file goes again, through its handle, never by its name.
Done copyFile(const Handle& in, const std::wstring& source, const BY_HANDLE_FILE_INFORMATION& info,
              const std::vector<std::wstring>& streams, const Handle& out,
              const std::string& target) {
  const std::string shownSource = shown(source);
  auto undo = [&](Error why) -> Done {
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(out.get(), FileDispositionInfo, &gone, sizeof gone);
    return fail(std::move(why));
  };
  if (Done copied = copyData(in, shownSource, out, target); !copied) return undo(copied.error());
  for (const std::wstring& stream : streams) {
    const std::wstring from = source + stream;
    Handle streamIn(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!streamIn.valid()) {
      return undo(win32::pathError("open", shown(from), GetLastError()));
    }
    Handle streamOut;
    if (NTSTATUS status = createRelative(out, stream, streamOut); !NT_SUCCESS(status)) {
      return undo(ntError("create", target + win32::narrow(stream), status));
    }
    if (Done copied = copyData(streamIn, shown(from), streamOut, target); !copied) {
      return undo(copied.error());
    }
  }
  FILE_BASIC_INFO basic{};
  basic.LastWriteTime.LowPart = info.ftLastWriteTime.dwLowDateTime;
  basic.LastWriteTime.HighPart = static_cast<LONG>(info.ftLastWriteTime.dwHighDateTime);
  basic.FileAttributes = info.dwFileAttributes &
                         (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!FlushFileBuffers(out.get())) return undo(win32::pathError("flush", target, GetLastError()));
  if (!SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic)) {
    return undo(win32::pathError("set the time and attributes of", target, GetLastError()));
  }
  return {};
}

// The folder a restore writes into, held so that it cannot be renamed or
// replaced while the restore makes its new file or folder in it, and never a
// link or junction itself.
Result<Handle> openTarget(const std::wstring& full, const std::string& folder) {
  Handle dir(CreateFileW(full.c_str(),
                         FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                             FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir.valid()) return fail(win32::pathError("open", folder, GetLastError()));
  Result<BY_HANDLE_FILE_INFORMATION> info = infoOf(dir, full);
  if (!info) return fail(info.error());
  if (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return fail(
        errorf("%s is a link or junction: restore into the folder it leads to instead", folder));
  }
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(errorf("%s is not a folder", folder));
  }
  return dir;
}

using win32::DirEntry;

// The entries of the folder at `path` in a copy, read through one handle.
Result<std::vector<DirEntry>> entriesOf(const std::wstring& path) {
  Handle h(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  if (!h.valid()) return fail(win32::pathError("open", shown(path), GetLastError()));
  return win32::entriesIn(h.get(), shown(path));
}

bool isLinkEntry(const DirEntry& e) {
  return (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(e.reparseTag);
}

bool isFolderEntry(const DirEntry& e) {
  return (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLinkEntry(e);
}

Done measure(const std::wstring& path, TreeSize& size) {
  Result<std::vector<DirEntry>> entries = entriesOf(path);
  if (!entries) return fail(entries.error());
  for (const DirEntry& e : *entries) {
    if (isLinkEntry(e)) continue;
    if (isFolderEntry(e)) {
      // A folder that cannot be listed: the restore itself names it.
      (void)measure(path + L"\\" + e.name, size);
    } else if ((e.attributes & kOnlineOnly) == 0) {
      ++size.Files;
      size.Bytes += e.size;
    }
  }
  return {};
}

struct TreeCopy {
  std::wstring device;
  const TreeReport& report;
};

// Copies what the copy's folder `source` holds into the new folder `to`.
Done copyTree(const TreeCopy& copy, const std::wstring& source, const Handle& to,
              const std::string& target, const std::string& relative) {
  Result<std::vector<DirEntry>> entries = entriesOf(source);
  if (!entries) {
    copy.report.failed(relative, entries.error());
    return {};
  }
  for (const DirEntry& e : *entries) {
    const std::wstring src = source + L"\\" + e.name;
    const std::string name = win32::narrow(e.name);
    const std::string dst = target + "\\" + name;
    const std::string rel = relative.empty() ? name : relative + "\\" + name;
    // Windows may delete the copy at any time: that ends the restore.
    if (GetFileAttributesW(copy.device.c_str()) == INVALID_FILE_ATTRIBUTES &&
        isNotFound(GetLastError())) {
      return fail(
          Error(format("the snapshot is gone (%s)", shown(copy.device)), Error::Cause::NotExist));
    }
    if (isLinkEntry(e)) {
      copy.report.link(rel);
      continue;
    }
    if (isFolderEntry(e)) {
      Handle out;
      NTSTATUS status =
          win32::openRelative(to.get(), e.name,
                              {FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                   FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                               FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT},
                              out);
      if (!NT_SUCCESS(status)) {
        copy.report.failed(rel, ntError("create", dst, status));
        continue;
      }
      if (Done r = copyTree(copy, src, out, dst, rel); !r) return r;
      FILE_BASIC_INFO basic{};  // zero: left as it is, but the last-write time
      basic.LastWriteTime = e.lastWrite;
      (void)SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic);
      continue;
    }
    if ((e.attributes & kOnlineOnly) != 0) {
      copy.report.onlineOnly(rel);
      continue;
    }
    // A reparse point that is no link holds the file's own data
    // (deduplication, compression): opened through it, its data is read.
    const DWORD through =
        (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    Handle in(CreateFileW(src.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          through | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) {
      copy.report.failed(rel, win32::pathError("open", shown(src), GetLastError()));
      continue;
    }
    Result<BY_HANDLE_FILE_INFORMATION> info = infoOf(in, src);
    Result<std::vector<std::wstring>> streams =
        info ? namedStreams(src, shown(src))
             : Result<std::vector<std::wstring>>(fail(info.error()));
    if (!streams) {
      copy.report.failed(rel, streams.error());
      continue;
    }
    Handle out;
    if (NTSTATUS status = createRelative(to, e.name, out); !NT_SUCCESS(status)) {
      copy.report.failed(rel, ntError("create", dst, status));
      continue;
    }
    if (Done r = copyFile(in, src, *info, *streams, out, dst); !r) {
      copy.report.failed(rel, r.error());
      continue;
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
  if (!facts->Folder || !facts->Link.empty()) {
    return fail(errorf("%s is not a folder in the snapshot", shown(source)));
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
      std::wstring buffer(MAX_PATH, L'\0');
      DWORD n = 0;
      for (;;) {
        n = GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                      VOLUME_NAME_GUID);
        if (n == 0) return fail(win32::pathError("find the volume of", path, GetLastError()));
        if (n < buffer.size()) break;
        buffer.resize(n);
      }
      buffer.resize(n);
      // "\\?\Volume{GUID}\dir\file"
      const size_t end = buffer.find(L"}\\");
      if (!buffer.starts_with(L"\\\\?\\Volume{") || end == std::wstring::npos) {
        return fail(
            errorf("%s is on no volume that Windows names (%s)", path, win32::narrow(buffer)));
      }
      VolumePlace place;
      place.Volume = win32::narrow(buffer.substr(0, end + 2));
      std::wstring rest = buffer.substr(end + 2);
      for (size_t start = 0; start < rest.size();) {
        size_t slash = rest.find(L'\\', start);
        if (slash == std::wstring::npos) slash = rest.size();
        if (slash > start) place.Names.push_back(win32::narrow(rest.substr(start, slash - start)));
        start = slash + 1;
      }
      place.Names.insert(place.Names.end(), missing.begin(), missing.end());
      return place;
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
    if (isNameSurrogate(h, *info)) {
      FileFacts link;
      link.Link = shown(path);
      return link;
    }
    facts = factsOf(*info);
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
  return factsOf(*info);
}

Result<uint64_t> freeBytes(const std::string& folder) {
  Result<std::wstring> full = fullPath(folder);
  if (!full) return fail(full.error());
  std::wstring dir = *full;
  if (!dir.ends_with(L'\\')) dir += L'\\';
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) {
    return fail(win32::pathError("read the free space of", folder, GetLastError()));
  }
  return available.QuadPart;
}

Result<std::string> restoreFromCopy(const std::string& device,
                                    const std::vector<std::string>& names,
                                    const std::string& folder,
                                    const std::function<std::string(int)>& nameFor) {
  Result<std::wstring> folderPath = fullPath(folder);
  if (!folderPath) return fail(folderPath.error());
  Result<Handle> dir = openTarget(*folderPath, folder);
  if (!dir) return fail(dir.error());

  Result<FileFacts> facts = factsInCopy(device, names);
  if (!facts) return fail(facts.error());
  std::wstring source = devicePath(device);
  for (const auto& n : names) source += L"\\" + win32::widen(n);
  const std::string shownSource = shown(source);
  if (!facts->Found) return fail(errorf("%s is not in the snapshot", shownSource));
  Handle in(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return fail(win32::pathError("open", shownSource, GetLastError()));
  Result<BY_HANDLE_FILE_INFORMATION> sourceInfo = infoOf(in, source);
  if (!sourceInfo) return fail(sourceInfo.error());
  Result<std::vector<std::wstring>> streams = namedStreams(source, shownSource);
  if (!streams) return fail(streams.error());

  Handle out;
  std::string name;
  for (int n = 1;; ++n) {
    name = nameFor(n);
    NTSTATUS status = createRelative(*dir, win32::widen(name), out);
    if (NT_SUCCESS(status)) break;
    if (status != kNameCollision) return fail(ntError("create", folder + "\\" + name, status));
  }
  const std::string target = displayPath(out, *folderPath + L"\\" + win32::widen(name));
  if (Done copied = copyFile(in, source, *sourceInfo, *streams, out, target); !copied) {
    return fail(copied.error());
  }
  return target;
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
                                        const std::string& folder,
                                        const std::function<std::string(int)>& nameFor,
                                        const TreeReport& report) {
  Result<std::wstring> folderPath = fullPath(folder);
  if (!folderPath) return fail(folderPath.error());
  Result<Handle> dir = openTarget(*folderPath, folder);
  if (!dir) return fail(dir.error());
  Result<std::wstring> source = copyFolder(device, names);
  if (!source) return fail(source.error());
  // Made new and held by the handle its creation gives: nothing can be
  // swapped in between making it and writing into it.
  Handle top;
  std::string name;
  for (int n = 1;; ++n) {
    name = nameFor(n);
    NTSTATUS status =
        win32::openRelative(dir->get(), win32::widen(name),
                            {FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                 FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                             FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT},
                            top);
    if (NT_SUCCESS(status)) break;
    if (status != kNameCollision) return fail(ntError("create", folder + "\\" + name, status));
  }
  const std::string target = displayPath(top, *folderPath + L"\\" + win32::widen(name));
  report.started(target);
  TreeCopy copy{devicePath(device) + L"\\", report};
  if (Done r = copyTree(copy, *source, top, target, ""); !r) return fail(r.error());
  // The top folder's own last-write time, as the copy has it.
  Handle from = openForFacts(*source, false);
  FILE_BASIC_INFO basic{};
  if (from.valid() &&
      GetFileInformationByHandleEx(from.get(), FileBasicInfo, &basic, sizeof basic)) {
    FILE_BASIC_INFO onlyTime{};
    onlyTime.LastWriteTime = basic.LastWriteTime;
    (void)SetFileInformationByHandle(top.get(), FileBasicInfo, &onlyTime, sizeof onlyTime);
  }
  return target;
}

}  // namespace platform

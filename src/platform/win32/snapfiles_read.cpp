// Reading shadow copies on Windows: where a path lies, what a copy holds at a
// place, and what one of its folders adds up to. A copy never changes, so
// checking each name on the way for a link, one open at a time, is as good as
// walking by handle.
#include "platform/snapfiles_read.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "core/format.h"
#include "platform/restore_rules.h"
#include "platform/win32/entries.h"
#include "platform/win32/snapfiles_internal.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

using win32::childOf;
using win32::copyFolder;
using win32::devicePath;
using win32::DirEntry;
using win32::finalPath;
using win32::fromFileTime;
using win32::fullPath;
using win32::Handle;
using win32::infoOf;
using win32::isNotFound;
using win32::namedStreams;
using win32::openCopyFolder;
using win32::placeOf;
using win32::shown;
using win32::Stream;

// Asks for attributes alone and shares everything, so a file others have open for reading or
// writing can still be looked at. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a
// folder. Without followLinks, a reparse point at the last name is opened itself; links earlier in
// the path are still followed. On failure the handle is invalid and the caller reads GetLastError.
Handle openForFacts(const std::wstring& path, bool followLinks) {
  return Handle(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
}

// Found is true for files only: a folder has Folder set and Found clear, and a place with nothing
// there has neither.
FileFacts factsOf(const BY_HANDLE_FILE_INFORMATION& info, DWORD reparseTag) {
  FileFacts f;
  f.Folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.Found = !f.Folder;
  // Widened before the shift, since shifting a 32-bit DWORD by 32 is undefined. High 1 and low 5
  // give 4294967301.
  f.Size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  f.LastWrite = fromFileTime(info.ftLastWriteTime);
  f.Attributes = info.dwFileAttributes;
  f.ReparseTag = reparseTag;
  // Set for files alone; for a folder, copyFolder asks howToOpen itself.
  f.OnlineOnly = f.Found && howToOpen(f.Attributes, f.ReparseTag) == SourceOpen::OnlineOnly;
  f.Encrypted = (info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
  return f;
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

// Adds the files below `path` to `size`, one level of recursion for each folder level. It fails
// only when `path` itself cannot be opened or listed. A failing subfolder is counted once by its
// direct parent, which goes on, so one unreadable folder deep down does not lose the sum.
Done measure(const std::wstring& path, TreeSize& size) {
  Result<Handle> h = openCopyFolder(path);
  if (!h) return fail(h.error());
  Result<std::vector<DirEntry>> entries = win32::entriesIn(h->get(), shown(path));
  if (!entries) return fail(entries.error());
  for (const DirEntry& e : *entries) {
    const std::wstring child = childOf(path, e.name);
    // Decided before the folder test, so a junction is never entered: it could lead back up the
    // tree, or count files that lie elsewhere. copyTree leaves out the same entries, which keeps
    // this sum in step with what a restore writes.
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
    // Streams that cannot be listed are left out of the sum, and the file still counts with its
    // main data.
    if (Result<std::vector<Stream>> streams = namedStreams(child, shown(child))) {
      for (const Stream& s : *streams) size.Bytes += s.size;
    }
  }
  return {};
}

}  // namespace

namespace win32 {

// GetFullPathNameW returns the length without the NUL when the result fits, but the size needed
// with the NUL when it does not, so only n < size means success. A result of 300 characters first
// returns 301; the buffer grows to 301, and the second call returns 300.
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

Result<BY_HANDLE_FILE_INFORMATION> infoOf(const Handle& h, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) {
    return fail(win32::pathError("read the attributes of", shown(path), GetLastError()));
  }
  return info;
}

// Returns an empty string when Windows gives no such name, leaving the reason in GetLastError for
// the caller. The buffer grows as in fullPath.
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

// Splits "\\?\Volume{GUID}\a\b" into the volume "\\?\Volume{GUID}\" and the names "a" and "b". The
// volume keeps its closing backslash, which flushVolume relies on when it cuts off one character.
// The root folder gives no names.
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

// The names keep the form ":name:$DATA", so a caller can append one to the file's path to open
// that stream. The unnamed "::$DATA" is left out because its size is already the file's own.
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
  // The loop ends both at the last stream and on an error, and only the code tells which. It is
  // read before FindClose, which may overwrite it. A list cut short is reported as a failure, not
  // returned as if whole.
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_HANDLE_EOF) return fail(win32::pathError("list the streams of", shown, code));
  return streams;
}

// Does not check what it opened: FILE_LIST_DIRECTORY is the same bit as FILE_READ_DATA, so a file
// would open too, and a link would open as itself. Callers rule both out first. READ_CONTROL is
// the right to read the access list, for a restore that passes this handle to securityFor.
Result<Handle> openCopyFolder(const std::wstring& path) {
  Handle h(CreateFileW(
      path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return fail(win32::pathError("open", shown(path), GetLastError()));
  return h;
}

Result<std::wstring> copyFolder(const std::string& device, const std::vector<std::string>& names) {
  Result<FileFacts> facts = factsInCopy(device, names);
  if (!facts) return fail(facts.error());
  std::wstring source = devicePath(device);
  for (const auto& n : names) source += L"\\" + win32::widen(n);
  if (names.empty()) source += L"\\";  // the root folder, not the volume
  // A name that is not in the copy also ends here, because factsInCopy answers it with empty facts
  // and no error.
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

}  // namespace win32

// Works for a path that does not exist yet. With only C:\a present, C:\a\b\c fails to open twice,
// `missing` becomes "b", "c", and the place of C:\a gets them appended: "a", "b", "c". Links are
// followed, so the place is where the existing part really lies.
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
        // Kept before finalPath is called again, which may change it. The second call tells two
        // cases apart: no name at all, which this code explains, or a name that is not of the
        // volume form, which the message shows.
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
    // Put in front, as the walk goes from the innermost name outwards.
    missing.insert(missing.begin(), win32::narrow(probe.substr(slash + 1)));
    probe.erase(slash);
    if (probe.ends_with(L':')) probe += L'\\';  // "\\?\C:" is the drive; its root is "\\?\C:\"
  }
}

// Has three answers that are not errors: empty facts where nothing lies at the place, facts with
// only Link set where a name on the way or the last one is a link, and otherwise the facts of the
// last name.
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
    // Must be settled before the next name is appended, since Windows would pass through a link in
    // the middle of a longer path.
    if (howToOpen(info->dwFileAttributes, tag) == SourceOpen::Link) {
      FileFacts link;
      link.Link = shown(path);
      return link;
    }
    facts = factsOf(*info, tag);
    // A file in the middle can hold nothing, so "a.txt\b" is simply not there.
    if (i + 1 < names.size() && !facts.Folder) return FileFacts{};
  }
  return facts;
}

// Unlike factsInCopy, this follows links and describes what they lead to. A missing path gives
// empty facts, not an error.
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

// A file of 1000 bytes with a named stream of 26 gives 1026. A missing name passes the facts
// without an error and fails when its streams are listed.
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

Result<TreeSize> sizeInCopy(const std::string& device, const std::vector<std::string>& names) {
  Result<std::wstring> source = copyFolder(device, names);
  if (!source) return fail(source.error());
  TreeSize size;
  if (Done r = measure(*source, size); !r) return fail(r.error());
  return size;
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

// Takes a volume name with its closing backslash, as placeOf gives it, and returns that name
// unchanged when the volume is mounted nowhere.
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
    // Tries again only if the size asked for is larger than the buffer, so each round grows it and
    // the loop cannot spin.
    if (code != ERROR_MORE_DATA || needed <= buffer.size()) {
      return fail(win32::pathError("find the drive letter of", volume, code));
    }
    buffer.resize(needed);
  }
  // A list of names, each ended by a NUL, the list by another: a drive
  // letter where the volume has one, else the first folder it is mounted on.
  std::wstring first;
  // With "C:\mnt\" and then "D:\" in the list, the first has 7 characters and is kept as `first`,
  // `at` moves to 8, and "D:\" is returned for its length of 3 and its colon.
  for (size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
    const std::wstring path(buffer.c_str() + at);
    if (path.size() == 3 && path[1] == L':') return win32::narrow(path);
    if (first.empty()) first = path;
    at += path.size() + 1;
  }
  return first.empty() ? volume : win32::narrow(first);
}

}  // namespace platform

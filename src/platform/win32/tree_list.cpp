// Listing trees on Windows, in a shadow copy or as they are now, one folder
// at a time by handle, with each entry's file ID.
#include "platform/tree_list.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "core/format.h"
#include "platform/restore_rules.h"
#include "platform/win32/entries.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/snapfiles_internal.h"
#include "platform/win32/wide.h"

namespace platform {

// These are defined here, where TreeLister::Native is complete, because std::unique_ptr needs the
// whole type to delete it.
TreeLister::TreeLister() = default;
TreeLister::~TreeLister() = default;
TreeLister::TreeLister(TreeLister&&) noexcept = default;
TreeLister& TreeLister::operator=(TreeLister&&) noexcept = default;

namespace {

using win32::copyFolder;
using win32::DirEntry;
using win32::fromFileTime;
using win32::fullPath;
using win32::Handle;
using win32::openBelow;
using win32::openCopyFolder;
using win32::shown;

// FILE_INFO_BY_HANDLE_CLASS values and FILE_ID_EXTD_DIR_INFO from Windows 8
// on, which the headers hide from a build for Windows 7.
constexpr int kFileIdExtdDirectoryInfo = 19;
// The restart class begins at the folder's first entry; the plain one goes on where the previous
// call stopped.
constexpr int kFileIdExtdDirectoryRestartInfo = 20;
// Windows fills this layout byte for byte, so fields must not be reordered, resized or left out.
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
// Two ULONGs, six 8-byte integers, four ULONGs and the ID: 8 + 48 + 16 + 16 = 88.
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
  // Holds the restart class until a call has succeeded, which is also how the error branch knows
  // that nothing has been listed yet.
  int cls = kFileIdExtdDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(cls), buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
      const DWORD err = GetLastError();
      // The normal end of a listing: each successful call returns one buffer of entries, and the
      // call after the last one fails with this code.
      if (err == ERROR_NO_MORE_FILES) return out;
      // The fallback is allowed only on the first call, since later it would add entries that are
      // already in out. Other errors, such as access denied, are real failures and are not
      // retried.
      if (cls != kFileIdExtdDirectoryRestartInfo ||
          (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED &&
           err != ERROR_INVALID_FUNCTION && err != ERROR_INVALID_LEVEL)) {
        return fail(win32::pathError("list", path, err));
      }
      Result<std::vector<DirEntry>> plain = win32::entriesIn(h, path);
      if (!plain) return fail(plain.error());
      for (DirEntry& e : *plain) {
        // Copied out before e is moved into the result.
        const uint64_t id = e.fileId;
        out.push_back({std::move(e), id == 0 ? std::nullopt : std::optional(FileId{0, id})});
      }
      return out;
    }
    cls = kFileIdExtdDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    // Entries vary in length: each offset counts from its own entry, and 0 marks the last one in
    // this buffer.
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const IdExtdDirInfo*>(bytes + at);
      // The length is in bytes and the name has no final null: 10 bytes make 5 units.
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
        // An ID of all zeros means that the file system gave none, so the field stays empty and
        // such files are not taken for one another.
        if (id != FileId{}) entry.id = id;
        out.push_back(std::move(entry));
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

// Takes over the open top folder. The native path is the base from which openBelow builds the
// paths of folders further down.
Result<TreeLister> listerOf(Handle top, const std::wstring& path) {
  TreeLister lister;
  lister.Path = shown(path);
  lister.native = std::make_unique<TreeLister::Native>();
  lister.native->top = std::move(top);
  lister.native->path = path;
  return lister;
}

}  // namespace

namespace win32 {

// Opens one folder by its name below an open parent. On return path names the child even after a
// failure, so errors can show it, while opened is set only on success.
Done openChild(HANDLE dir, const std::wstring& name, ACCESS_MASK access, std::wstring& path,
               Handle& opened) {
  path = childOf(path, name);
  Handle next;
  // Only an existing folder opens: FILE_OPEN creates nothing and FILE_DIRECTORY_FILE refuses a
  // file. FILE_OPEN_REPARSE_POINT opens a link itself, so its tag can be read below.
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
  // A reparse point alone is no reason to refuse: only what howToOpen calls a link is, so folders
  // of online-only files still open.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      howToOpen(tag.FileAttributes, tag.ReparseTag) == SourceOpen::Link) {
    return fail(errorf("%s is a link: it is not followed", shown(path)));
  }
  opened = std::move(next);
  return {};
}

// Walks down one name at a time, so each step gets openChild's link check: "a/b" opens a below the
// top, then b below a. An empty path returns the top folder's own handle and leaves held alone.
// The result is borrowed from held or native and must not be closed or outlive them.
Result<HANDLE> openBelow(const TreeLister::Native& native, const std::string& relative,
                         ACCESS_MASK access, Handle& held, std::wstring& path) {
  path = native.path;
  HANDLE dir = native.top.get();
  for (size_t start = 0; start < relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::wstring wide = win32::widen(relative.substr(start, end - start));
    // After the last name this passes the end and stops the loop: for "a/b", end is 3 and start
    // becomes 4.
    start = end + 1;
    Handle next;
    if (Done r = openChild(dir, wide, access, path, next); !r) return fail(r.error());
    // Closes the parent, which is no longer needed once the child is open; dir must then be taken
    // from held again.
    held = std::move(next);
    dir = held.get();
  }
  return dir;
}

}  // namespace win32

// Lists one level only; a caller goes deeper by passing an entry's Path back in.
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
    // Paths are relative to the top with forward slashes, the form openBelow splits: b.txt in docs
    // becomes docs/b.txt.
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const bool folder = (e.entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const SourceOpen how = howToOpen(e.entry.attributes, e.entry.reparseTag);
    // Links are reported by path alone and get no entry, so a caller walking Entries does not try
    // to enter them.
    if (how == SourceOpen::Link) {
      out.Links.push_back(rel);
      continue;
    }
    // Such a folder is in both lists, since it still gets its entry below. An online-only file is
    // not noted here.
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

// The names lead to a folder inside the shadow copy, and the lister keeps that folder open as its
// top.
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
  // Backup semantics are required to open a folder with CreateFileW. Without the reparse flag a
  // link given as the top is followed, unlike links met below it.
  Handle top(CreateFileW(full->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!top.valid()) return fail(win32::pathError("open", path, GetLastError()));
  return listerOf(std::move(top), *full);
}

}  // namespace platform

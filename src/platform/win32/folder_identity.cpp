// Folder identities on Windows: a folder's own file ID and last-write time,
// read from the folder itself, opened as a listing opens it.
#include <windows.h>

#include <cstring>
#include <optional>

#include "platform/tree_list.h"
#include "platform/win32/snapfiles_internal.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

using win32::fromFileTime;
using win32::Handle;
using win32::openBelow;
using win32::openChild;
using win32::shown;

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

}  // namespace platform

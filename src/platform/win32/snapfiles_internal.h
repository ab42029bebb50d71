// What the shadow copy files on Windows share between reading a copy,
// writing a restore, and listing a tree and its folders' identities. A copy's
// device is \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN; its files are
// read with their own access lists (no backup privilege), as Explorer reads
// them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "platform/snapfiles_read.h"
#include "platform/tree_list.h"
#include "platform/win32/wide.h"

namespace platform::win32 {

inline bool isNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// An absolute path in the form that is not held to MAX_PATH.
inline std::wstring longForm(const std::wstring& full) {
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Result<std::wstring> fullPath(const std::string& path);

// The device path of a copy as it can be opened: a stand-in's folder path
// (under Wine) in the long form too.
inline std::wstring devicePath(const std::string& device) {
  std::wstring wide = win32::widen(device);
  if (wide.size() > 2 && wide[1] == L':') return longForm(wide);
  return wide;
}

// A path as people write it: without the long form's "\\?\".
inline std::string shown(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return win32::narrow(L"\\\\" + path.substr(8));
  if (path.starts_with(L"\\\\?\\") && path.size() > 6 && path[5] == L':') {
    return win32::narrow(path.substr(4));
  }
  return win32::narrow(path);
}

// `name` in the folder at `folder`, which may be a root ending in "\\".
inline std::wstring childOf(const std::wstring& folder, const std::wstring& name) {
  return folder.ends_with(L'\\') ? folder + name : folder + L"\\" + name;
}

inline Time fromFileTime(const FILETIME& ft) {
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  const int64_t sinceUnix = static_cast<int64_t>(ticks) - 116444736000000000;  // 1601 to 1970
  int64_t seconds = sinceUnix / 10000000, rest = sinceUnix % 10000000;
  if (rest < 0) rest += 10000000, --seconds;
  return Time::fromUnix(seconds, static_cast<int32_t>(rest * 100), 0);
}

Result<BY_HANDLE_FILE_INFORMATION> infoOf(const Handle& h, const std::wstring& path);

// The path of an open file or folder, as `kind` names its volume.
std::wstring finalPath(HANDLE h, DWORD kind);

// Where an open file or folder lies: "\\?\Volume{GUID}\" and the names below.
std::optional<VolumePlace> placeOf(HANDLE h);

struct Stream {
  std::wstring name;  // ":Zone.Identifier:$DATA"
  uint64_t size = 0;
};

// The named streams of a file, its data stream left out.
Result<std::vector<Stream>> namedStreams(const std::wstring& path, const std::string& shown);

// The folder at `path` in a copy, opened to list it and read its access list.
Result<Handle> openCopyFolder(const std::wstring& path);

// The path of the folder at `names` in the copy, when it is one (not a link).
Result<std::wstring> copyFolder(const std::string& device, const std::vector<std::string>& names);

// `name` in the open folder `dir` (at `path`, which becomes the name's),
// opened as itself with `access`: a link or junction put in its place since
// it was listed (on the live drive) is not entered. A user's oplock on the
// folder is not waited for: the open goes ahead while the break is under way.
Done openChild(HANDLE dir, const std::wstring& name, ACCESS_MASK access, std::wstring& path,
               Handle& opened);

// The folder `relative` below the lister's top, opened name by name from the
// top's handle with `access`, never through a link, junction or mount point;
// `held` keeps it open (the top's own handle is returned for "").
Result<HANDLE> openBelow(const TreeLister::Native& native, const std::string& relative,
                         ACCESS_MASK access, Handle& held, std::wstring& path);

}  // namespace platform::win32

namespace platform {

struct TreeLister::Native {
  win32::Handle top;
  std::wstring path;
  // The folder whose subfolders identify read last, held open: a walk depth
  // first asks for one folder's subfolders one after another, so each costs
  // one open relative to it, not one per name from the top.
  struct Parent {
    std::string relative;
    std::wstring path;
    win32::Handle dir;
  };
  mutable std::optional<Parent> parent;
};

}  // namespace platform

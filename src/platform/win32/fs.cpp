#include "platform/fs.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace platform {

using win32::Handle;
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

Done writeNew(const std::string& path, std::string_view data, bool flush) {
  auto h = createForWrite(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return fail(h.error());
  if (auto r = writeAll(h->get(), data, path); !r) return r;
  if (flush && !FlushFileBuffers(h->get())) return fail(pathError("sync", path, GetLastError()));
  if (!h->close()) return fail(pathError("close", path, GetLastError()));
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(pathError("open", path, GetLastError()));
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
  return writeNew(path, data, false);
}

Done replaceFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  if (auto r = writeNew(tmp, data, true); !r) {
    DeleteFileW(widen(tmp).c_str());
    return r;
  }
  if (!MoveFileExW(widen(tmp).c_str(), widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(pathError("rename", tmp, GetLastError()));
  }
  return {};
}

Done appendFile(const std::string& path, std::string_view record) {
  // FILE_APPEND_DATA alone makes every write land at the current end.
  auto h = createForWrite(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!h) return fail(h.error());
  if (auto r = writeAll(h->get(), record, path); !r) return r;
  if (!h->close()) return fail(pathError("close", path, GetLastError()));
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

bool isDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

char pathSeparator() {
  return '\\';
}

}  // namespace platform

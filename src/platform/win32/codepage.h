// Text in Windows' legacy code pages. schtasks.exe and icacls.exe write in the
// console's OEM code page when their output is a pipe.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/wintext.h"
#include "platform/win32/wide.h"

namespace platform::win32 {

// `bytes` read in `codePage`, as UTF-8; none when the page does not define
// every byte sequence of it.
inline std::optional<std::string> fromCodePage(std::string_view bytes, UINT codePage,
                                               DWORD flags = MB_ERR_INVALID_CHARS) {
  if (bytes.empty()) return std::string();
  int size = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(codePage, flags, bytes.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(codePage, flags, bytes.data(), size, wide.data(), n) != n)
    return std::nullopt;
  return narrow(wide);
}

// A tool's output as UTF-8: unchanged when it already is UTF-8, otherwise read
// in the OEM code page, then the ANSI page, then the ANSI page with
// replacement characters for what it cannot read.
inline std::string fromToolOutput(std::string bytes) {
  if (isValidUtf8(bytes)) return bytes;
  if (auto text = fromCodePage(bytes, CP_OEMCP)) return *text;
  if (auto text = fromCodePage(bytes, CP_ACP)) return *text;
  if (auto text = fromCodePage(bytes, CP_ACP, 0)) return *text;
  return bytes;
}

}  // namespace platform::win32

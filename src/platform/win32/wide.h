// Small helpers for the Win32 implementations: UTF-8 <-> wide strings and
// system error texts.
#pragma once

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "core/text.h"

namespace platform::win32 {

inline std::wstring widen(std::string_view text) {
  std::u16string u = toUtf16(text);
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view text) {
  return fromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The system's message for an error code, without its trailing line break;
// none when the system has no words for it.
inline std::optional<std::string> systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return std::nullopt;
  return narrow(text);
}

// "error 0x80020009 (no description)": a code the system has no words for,
// in the form Microsoft's pages list codes.
inline std::string undescribedCode(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return std::string("error ") + hex + " (no description)";
}

// The words for a COM or Win32 code: the system's, else WMI's (its own codes,
// 0x8004xxxx), else undescribedCode.
std::string codeText(DWORD code);

// The same, with undescribedCode where the system has no words.
inline std::string systemMessage(DWORD code) {
  return systemText(code).value_or(undescribedCode(code));
}

inline bool isNotExistCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// "<op> <path>: <system message>", marked NotExist for a missing file or folder.
inline Error pathError(std::string_view op, std::string_view path, DWORD code) {
  return Error(format("%s %s: %s", op, path, systemMessage(code)),
               isNotExistCode(code)                                        ? Error::Cause::NotExist
               : code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? Error::Cause::NoSpace
                                                                           : Error::Cause::Other);
}

// Closes a handle on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }
  // Closes now and reports whether closing worked.
  bool close() {
    HANDLE h = release();
    return h == nullptr || h == INVALID_HANDLE_VALUE || CloseHandle(h) != 0;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::win32

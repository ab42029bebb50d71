#include "platform/win32/wide.h"

namespace platform::win32 {

namespace {

// The words of `module`'s message table (the system's when null) for a code,
// trailing line breaks removed.
std::optional<std::string> messageText(HMODULE module, DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW((module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM) |
                               FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return std::nullopt;
  while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) --n;
  std::string text = narrow(std::wstring_view(buffer, n));
  LocalFree(buffer);
  if (text.empty()) return std::nullopt;
  return text;
}

// WMI keeps the words for its own codes in wbem\wmiutils.dll.
std::optional<std::string> wmiText(DWORD code) {
  if ((code >> 16) != 0x8004) return std::nullopt;
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  const std::wstring path = std::wstring(system, n) + L"\\wbem\\wmiutils.dll";
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return std::nullopt;
  std::optional<std::string> text = messageText(module, code);
  FreeLibrary(module);
  return text;
}

}  // namespace

std::string codeText(DWORD code) {
  if (std::optional<std::string> text = messageText(nullptr, code)) return *text;
  if (std::optional<std::string> text = wmiText(code)) return *text;
  return undescribedCode(code);
}

}  // namespace platform::win32

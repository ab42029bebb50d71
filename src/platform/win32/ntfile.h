// Opening a name inside an open folder through the native API: "this name in
// that folder", which no link or renamed folder on the way can redirect.
#pragma once

#include <windows.h>
// windows.h first: the native API's header needs its types.
#include <winternl.h>

#include <string_view>

#include "platform/win32/wide.h"

namespace platform::win32 {

struct RelativeOpen {
  ACCESS_MASK access;
  ULONG share;
  ULONG disposition;  // FILE_OPEN, FILE_CREATE…
  ULONG options;      // FILE_OPEN_REPARSE_POINT, FILE_NON_DIRECTORY_FILE…
  ULONG attributes = FILE_ATTRIBUTE_NORMAL;
  PSECURITY_DESCRIPTOR security = nullptr;  // for a create: null takes what the folder passes on
};

// NtCreateFile of `name` relative to `folder` (for a stream, relative to a
// file), synchronous I/O; `opened` receives the handle on success.
inline NTSTATUS openRelative(HANDLE folder, std::wstring_view name, const RelativeOpen& how,
                             Handle& opened) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, how.security);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = NtCreateFile(&h, how.access | SYNCHRONIZE, &attributes, &io, nullptr,
                                 how.attributes, how.share, how.disposition,
                                 how.options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) opened = Handle(h);
  return status;
}

// "<op> <path>: <system message>" for a native status.
inline Error ntError(std::string_view op, std::string_view path, NTSTATUS status) {
  return pathError(op, path, RtlNtStatusToDosError(status));
}

}  // namespace platform::win32

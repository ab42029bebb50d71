// The elevation query behind platform::isElevated, open to the tests.
#pragma once

#include <windows.h>

namespace platform::win32 {

// Whether this process's token is elevated, asked through `token` first; when
// that handle is refused (Windows 7 and Server 2008 R2 have no
// current-process-token pseudo-handle), through a handle that OpenProcessToken
// gives for this process.
bool tokenElevated(HANDLE token);

}  // namespace platform::win32

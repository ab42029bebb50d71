// Fresh files on Windows, shared by the file code and the program's own
// install: written on one handle and renamed through it, never closed in
// between, so nobody can open the file while it has its temporary name.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fs.h"
#include "platform/retry.h"
#include "platform/win32/wide.h"

namespace platform::win32 {

// A leftover file at `path` goes first; the new one is created exclusively
// with the owner and list of `keep` (none: those its folder passes on),
// written and flushed, and handed back open without sharing, with DELETE
// access so that it can be renamed or deleted through the handle.
Result<Handle> writeFreshHandle(const std::string& path, std::string_view data, const Pause& pause,
                                std::optional<Keep> keep);
// Renames the open file over `target`: with POSIX semantics where the system
// has them (a reader of the old file does not stop it), else FileRenameInfo;
// a busy target is waited for with `pause`. 0 or the Windows error code.
uint32_t renameOpenFile(HANDLE h, const std::wstring& target, const Pause& pause);

}  // namespace platform::win32

// The Task Scheduler's own answer to whether a task is registered, asked by
// code: never read from a tool's message text, which may be in any language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

// Whether the root task folder holds a task of this name; an error when the
// Task Scheduler cannot tell. Windows: ITaskService::Connect, GetFolder("\")
// and ITaskFolder::GetTask, called directly. Stand-in: the file
// "Simulated Windows/Tasks/<name>.xml", and a Fail line for the call GetTask
// answers with that line's HRESULT instead.
Result<bool> taskExists(const std::string& name);

// The codes of a failed GetTask that mean "no such task": the task's file,
// or a folder on its path, is not there.
inline constexpr uint32_t kTaskFileNotFound = 0x80070002;
inline constexpr uint32_t kTaskPathNotFound = 0x80070003;
bool meansNoSuchTask(uint32_t hresult);

// "<call>: <text> (0x80070005)", the text without its closing full stop, or
// "<call>: error 0x8004131A" when there are no words for the code; it carries
// the code.
Error schedulerError(std::string_view call, uint32_t hresult, std::string_view text);

}  // namespace platform

// The hourly task: its definition document and schtasks.exe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

// The start of the next whole hour after `t` (counted on the instant), in t's zone.
Time nextHour(Time t);
// When the hourly task starts if registered at local time `now`: the next hour,
// shown on the local clock of that instant (which differs from now's offset
// across a daylight-saving change).
Time taskStart(Time now);
// The task's security descriptor: SYSTEM and Administrators full access,
// Authenticated Users read, so a standard user's status can see the task.
inline constexpr std::string_view kTaskSDDL = "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";
// The task definition document, lines ending in a single line feed.
std::string taskXML(std::string_view exePath, Time start);
// The file form of a document: FF FE, then UTF-16LE with every LF as CR LF.
std::string taskFileBytes(std::string_view document);
// Escapes text as XML character data for Command.
std::string escapeXMLText(std::string_view text);

Done registerTask(const std::string& exePath);
// Whether the hourly task is registered, as the Task Scheduler answers; an
// error when it cannot tell.
Result<bool> hourlyTaskExists();
// Deletes the task when it exists. When the Task Scheduler cannot tell
// whether it does, nothing is removed and that is the error.
Done deleteTask();
Done schtasks(const std::vector<std::string>& args);

// The schtasks.exe argument lists.
std::vector<std::string> taskCreateArgs(const std::string& xmlPath);
std::vector<std::string> taskDeleteArgs();

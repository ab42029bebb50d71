/*
 * Builds the XML definition of an hourly Task Scheduler job and installs or removes it through
 * schtasks.exe. The document is assembled from three constant pieces with the start time and the
 * program's path between them, and becomes UTF-16 only when written out. Registering passes it to
 * schtasks in a temporary file. Removing asks the Task Scheduler first, so deleting an absent task
 * succeeds.
 */
#include "task.h"

#include <cstdio>

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scheduler.h"
#include "state.h"

namespace {

// The prolog says UTF-16 because taskFileBytes writes that encoding; the two must change together.
// The piece ends inside StartBoundary, so the time must follow directly.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <SecurityDescriptor>D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)</SecurityDescriptor>\n"
    "    <Author>Sorvane</Author>\n"
    "    <Description>Takes an hourly Volume Shadow Copy snapshot so deleted or overwritten files "
    "can be recovered from Previous Versions.</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <TimeTrigger>\n"
    "      <Repetition>\n"
    "        <Interval>PT1H</Interval>\n"
    "        <StopAtDurationEnd>false</StopAtDurationEnd>\n"
    "      </Repetition>\n"
    "      <StartBoundary>";

// The descriptor is written out twice; this stops the build when the two texts drift apart.
static_assert(kHead.find(kTaskSDDL) != std::string_view::npos);

// S-1-5-18 is the LocalSystem account. StartWhenAvailable lets a start missed while the computer
// was off run later, IgnoreNew drops a start while a run is still going, and PT10M ends a run
// after ten minutes.
constexpr std::string_view kMiddle =
    "</StartBoundary>\n"
    "      <Enabled>true</Enabled>\n"
    "    </TimeTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <UserId>S-1-5-18</UserId>\n"
    "      <RunLevel>HighestAvailable</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
    "    <IdleSettings>\n"
    "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
    "      <RestartOnIdle>false</RestartOnIdle>\n"
    "    </IdleSettings>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <Enabled>true</Enabled>\n"
    "    <Hidden>false</Hidden>\n"
    "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
    "    <WakeToRun>false</WakeToRun>\n"
    "    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
    "    <Priority>7</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>";

constexpr std::string_view kTail =
    "</Command>\n"
    "      <Arguments>run</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

// The characters XML 1.0 allows. The gaps are surrogates, U+FFFE, U+FFFF and most control
// characters, which may not appear even as character references.
bool inXMLRange(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Writes no zone or offset, which the Task Scheduler reads as local time, so `start` must already
// be in the local zone, as taskStart returns it.
std::string startText(Time start) {
  CivilTime c = start.civil();
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return std::string(buf, n);
}

void appendUnit(std::string& out, char16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

// Truncating before adding moves an exact hour on as well: 10:20 and 10:00 both give 11:00, so the
// start is never the present moment.
Time nextHour(Time t) {
  return t.truncate(kHour).add(kHour);
}

Time taskStart(Time now) {
  return nextHour(now).local();
}

std::string escapeXMLText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    bool valid = true;
    char32_t c = decodeRune(text, i, len, &valid);
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // As references these three survive parsing: a raw CR would be read back as LF, and a raw LF
      // would gain a CR in taskFileBytes.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // Bytes that do not decode and characters XML forbids become U+FFFD, which keeps the
        // document well-formed although the path then differs.
        if (!valid || !inXMLRange(c)) {
          appendUtf8(out, 0xFFFD);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

std::string taskXML(std::string_view exePath, Time start) {
  std::string doc(kHead);
  doc += startText(start);
  doc += kMiddle;
  doc += escapeXMLText(exePath);
  doc += kTail;
  return doc;
}

// Expects lines ending in LF alone: CR LF in the input would come out as CR CR LF. The LF test
// runs on UTF-16 units because a single 0A byte may be half of another character.
std::string taskFileBytes(std::string_view document) {
  std::string out = "\xFF\xFE";
  for (char16_t unit : toUtf16(document)) {
    if (unit == u'\n') appendUnit(out, u'\r');
    appendUnit(out, unit);
  }
  return out;
}

// /F replaces a task of the same name without asking, so registering again overwrites the earlier
// definition.
std::vector<std::string> taskCreateArgs(const std::string& xmlPath) {
  return {"/Create", "/TN", std::string(TaskName), "/XML", xmlPath, "/F"};
}

std::vector<std::string> taskDeleteArgs() {
  return {"/Delete", "/TN", std::string(TaskName), "/F"};
}

namespace {

// "schtasks <first argument>: <run error>: <the tool's words>".
Error schtasksError(const std::vector<std::string>& args, const platform::ProcessOutcome& outcome) {
  // The run error is shown as text only: callers need the tool's message, not its cause.
  return errorf("schtasks %s: %v: %s", args.empty() ? std::string() : args.front(),
                outcome.error ? outcome.error->message() : std::string(),
                std::string(trimSpace(outcome.output)));
}

}  // namespace

Done schtasks(const std::vector<std::string>& args) {
  platform::ProcessOutcome outcome =
      platform::runProcess(platform::systemTool("schtasks.exe"), args);
  if (!outcome.error) return {};
  return fail(schtasksError(args, outcome));
}

Done registerTask(const std::string& exePath) {
  const std::string document = taskXML(exePath, taskStart(Time::now()));
  const auto path = verifiedFile("task.xml");
  if (!path) return fail(path.error());
  if (Done written = platform::writeFreshFile(*path, taskFileBytes(document)); !written) {
    return written;
  }
  // The result is held while the file is removed, so the file goes whether or not schtasks
  // accepted it, and a failed removal does not replace that result.
  Done created = schtasks(taskCreateArgs(*path));
  (void)platform::removeFile(*path);
  return created;
}

Result<bool> hourlyTaskExists() {
  return platform::taskExists(std::string(TaskName));
}

Done deleteTask() {
  Result<bool> exists = hourlyTaskExists();
  // An unknown answer must not pass for "absent", or the caller would be told of success with the
  // task still in place.
  if (!exists) {
    return fail(errorf("cannot tell whether task %q exists, so nothing was removed: %v", TaskName,
                       exists.error()));
  }
  if (!*exists) return {};
  Done deleted = schtasks(taskDeleteArgs());
  // Gone meanwhile (an administrator, or a second uninstall): what was asked is done.
  if (!deleted && hourlyTaskExists() == false) return {};
  return deleted;
}

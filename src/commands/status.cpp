// status: the report of the last run, for anyone, without elevation; with
// -json, the same facts and the health as one JSON object for scripts.
#include "commands/commands.h"
#include "commands/monitor.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/system.h"
#include "task.h"
#include "window.h"

namespace commands {

void printStatus(const std::vector<WithError<Status>>& drives) {
  platform::writeOut(format("%s %s\n\n", ProductName, ProductVersion));
  platform::writeOut(statusText(Time::now(), drives) + "\n");
  if (const std::string task = taskSentence(hourlyTaskExists()); !task.empty()) {
    platform::writeOut("\n" + task + "\n");
  }
}

Done cmdStatus(const std::vector<std::string>& args) {
  bool json = false;
  for (const std::string& arg : args) {
    const std::string word = toLower(arg);
    if ((word == "-json" || word == "--json") && !json) {
      json = true;
      continue;
    }
    return fail(errorf("status takes no arguments but -json, not \"%s\"", arg));
  }
  const std::vector<WithError<Status>> drives = loadDriveStatuses();
  if (json) {
    // An unreadable status is an answer too: health "unknown", with why.
    platform::writeOut(statusJson(Time::now(), drives, hourlyTaskExists(), {}) + "\n");
    return {};
  }
  // Without the first drive's record the others are not known either.
  if (const WithError<Status>& first = drives.front(); first.error) {
    return fail(errorf("no status yet: %w", *first.error));
  }
  printStatus(drives);
  return {};
}

}  // namespace commands

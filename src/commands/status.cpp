// status: the report of the last run, for anyone, without elevation.
#include "commands/commands.h"
#include "core/format.h"
#include "platform/system.h"
#include "task.h"
#include "window.h"

namespace commands {

void printStatus(const Status& status) {
  platform::writeOut(format("%s %s\n\n", ProductName, ProductVersion));
  platform::writeOut(statusText(Time::now(), status) + "\n");
  if (const std::string task = taskSentence(hourlyTaskExists()); !task.empty()) {
    platform::writeOut("\n" + task + "\n");
  }
}

Done cmdStatus() {
  WithError<Status> loaded = loadStatus();
  if (loaded.error) return fail(errorf("no status yet: %w", *loaded.error));
  printStatus(loaded.value);
  return {};
}

}  // namespace commands

// check: one line and an exit status in the convention monitoring tools
// share (Nagios plugins, Icinga, Zabbix, NSClient++, Intune and RMM
// scripts): 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN, with performance data.
#include "commands/commands.h"
#include "commands/monitor.h"
#include "platform/system.h"
#include "task.h"

namespace commands {

int cmdCheck(const std::vector<std::string>& args) {
  Result<HealthLimits> limits = parseHealthLimits(args);
  if (!limits) {
    platform::writeOut(checkText("SORVANE SNAPSHOTS UNKNOWN - " + limits.error().message()) + "\n");
    return 3;
  }
  const CheckAnswer answer =
      checkAnswer(Time::now(), loadDriveStatuses(), hourlyTaskExists(), *limits);
  platform::writeOut(answer.line + "\n");
  return answer.exitCode;
}

}  // namespace commands

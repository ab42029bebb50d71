// The stand-in scheduler's task store: one file per task, kept by the
// stand-in schtasks.exe. A Fail line for GetTask makes the Task Scheduler
// answer with that line's code.
#include "platform/scheduler.h"

#include "platform/fs.h"
#include "sim/simmachine.h"

namespace platform {

Result<bool> taskExists(const std::string& name) {
  if (auto text = readFile(sim::machinePath())) {
    sim::Machine machine = sim::Machine::parse(*text);
    if (auto rule = machine.firing("GetTask", {name})) {
      if (meansNoSuchTask(rule->HResult)) return false;
      const std::string words =
          rule->Text.empty() ? sim::comError(rule->HResult).message() : rule->Text;
      return fail(schedulerError("ITaskFolder::GetTask", rule->HResult, words));
    }
  }
  auto size = fileSize(sim::folder() + "/Tasks/" + name + ".xml");
  if (size) return true;
  if (isNotExist(size.error())) return false;
  return fail(size.error());
}

}  // namespace platform

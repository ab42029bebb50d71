// The stand-in event log: the source registration and the events are plain
// files in the simulated machine's folder, and the machine's Fail lines can
// make each call fail (RegCreateKeyEx, RegDeleteKeyEx, ReportEvent).
#include "platform/eventlog.h"

#include <string>
#include <vector>

#include "core/format.h"
#include "core/time.h"
#include "platform/fs.h"
#include "sim/simmachine.h"

namespace platform {

namespace {

std::string inFolder(const std::string& name) {
  return sim::folder() + pathSeparator() + name;
}

std::string sourceDir() {
  return inFolder("EventLog") + pathSeparator() + "Application";
}

std::string sourceFile(const std::string& source) {
  return sourceDir() + pathSeparator() + source + ".txt";
}

// The Fail line for this call, if one fires; the call is traced for the sweep.
Done injected(std::string_view call, const std::vector<std::string>& args) {
  auto text = readFile(sim::machinePath());
  if (!text) return {};
  sim::Machine machine = sim::Machine::parse(*text);
  if (auto err = machine.injected(call, args)) return fail(errorf("%s: %w", call, *err));
  return {};
}

std::string typeName(EventType type) {
  switch (type) {
    case EventType::Error:
      return "Error";
    case EventType::Warning:
      return "Warning";
    case EventType::Information:
      break;
  }
  return "Information";
}

// One event a line: tabs and line breaks inside the text become spaces.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

Done addEventSource(const std::string& source, const std::string& messageFile) {
  if (auto r = injected("RegCreateKeyEx", {source}); !r) return r;
  if (auto r = makeDirs(sourceDir()); !r) return r;
  return replaceFile(sourceFile(source), "EventMessageFile\tREG_EXPAND_SZ\t" + messageFile +
                                             "\r\nTypesSupported\tREG_DWORD\t7\r\n");
}

Done removeEventSource(const std::string& source) {
  if (auto r = injected("RegDeleteKeyEx", {source}); !r) return r;
  auto removed = removeFile(sourceFile(source));
  if (!removed && isNotExist(removed.error())) return {};
  return removed;
}

Done writeEvent(const std::string& source, EventType type, uint32_t id, const std::string& text) {
  if (auto r = injected("ReportEvent", {source, std::to_string(id)}); !r) return r;
  if (auto r = makeDirs(sim::folder()); !r) return r;
  return appendFile(
      inFolder("events.txt"),
      format("%s\t%s\t%d\t%s\r\n", stampText(Time::now()), typeName(type), id, oneLine(text)),
      Keep::SharedFile);
}

}  // namespace platform

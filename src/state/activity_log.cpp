#include "state/activity_log.h"

#include "core/time.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "state/data_folder.h"

namespace {

// A log.txt that this process could not append to (held open by a user, a
// full drive) is not tried again: every try waits for the file first.
std::string gUnwritableLog;

void appendToLog(const std::string& line) {
  // Only into a data directory this command verified; else the line stays on the console.
  auto path = verifiedFile("log.txt");
  if (!path || *path == gUnwritableLog) return;
  auto appended = platform::appendFile(*path, line + "\r\n", platform::Keep::PrivateFile);
  if (!appended) {
    if (!isNotExist(appended.error())) gUnwritableLog = *path;
    return;
  }
  trimLog(*path);
}

}  // namespace

void vlogf(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string line = format("%s  %s", stampText(Time::now()), vformat(fmt, args));
  platform::writeOut(line + "\n");
  appendToLog(line);
}

void vlogOnlyf(std::string_view fmt, std::initializer_list<FormatArg> args) {
  appendToLog(format("%s  %s", stampText(Time::now()), vformat(fmt, args)));
}

void trimLog(const std::string& path) {
  auto size = platform::fileSize(path);
  if (!size || *size < kLogLimit) return;
  auto data = platform::readFile(path);
  if (!data) return;
  std::string_view kept = std::string_view(*data).substr(data->size() / 2);
  if (size_t nl = kept.find('\n'); nl != std::string_view::npos) kept.remove_prefix(nl + 1);
  (void)platform::writeFile(path, kept);
}

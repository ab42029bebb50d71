// The entry point: picks the command, checks elevation, and turns a
// command's error into the "error:" line and the exit code.
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/program.h"
#include "platform/system.h"
#include "state.h"
#include "window.h"

using namespace commands;

int main(int argc, char** argv) {
  platform::restrictDllSearch();  // before anything can load a DLL by name
  std::vector<std::string> args = platform::programArgs(argc, argv);
  std::string word = args.size() > 1 ? toLower(args[1]) : "window";

  if (needsElevation(word) && !platform::isElevated()) {
    platform::writeErr(format("%s needs an elevated prompt (Run as administrator)\n", word));
    return 1;
  }
  if (word == "window") {
    showWindow();
    return 0;
  }
  if (word == "version") {
    platform::writeOut(format("%s %s\n", ProductName, ProductVersion));
    return 0;
  }

  Done result;
  if (word == "run") {
    result = cmdRun();
  } else if (word == "status") {
    result = cmdStatus(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (word == "check") {
    return cmdCheck(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (word == "install") {
    result = cmdInstall(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (word == "list") {
    result = cmdList(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (word == "versions") {
    result = cmdVersions(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (word == "restore") {
    result = cmdRestore(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (word == "changes") {
    result = cmdChanges(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (word == "find") {
    result = cmdFind(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (word == "uninstall") {
    result = cmdUninstall(std::vector<std::string>(args.begin() + 2, args.end()));
  } else {
    platform::writeErr(
        format("unknown command %q; use run, install, uninstall, status, check, list, versions, "
               "restore, changes, find or version\n",
               word));
    return 2;
  }
  if (!result) {
    platform::writeErr("error: " + result.error().message() + "\n");
    return 1;
  }
  return 0;
}

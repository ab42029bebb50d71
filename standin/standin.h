// What the stand-in Windows tools share: their folder under the ProgramData
// root, the injected failures of machine.txt and consistent file rewrites.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "sim/simmachine.h"
#include "sim/trace.h"
#include "state.h"

namespace standin {

inline void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "<ProgramData root>/Simulated Windows", created on first use.
inline std::string folder() {
  auto root = platform::getEnv("ProgramData");
  std::string base = root && !root->empty() ? *root : std::string("/var/lib");
  std::string dir = joinPath(base, "Simulated Windows", '/');
  (void)platform::makeDirs(dir);
  return dir;
}

inline std::string folderFile(std::string_view name) {
  return joinPath(folder(), name, '/');
}

using sim::splitTabs;

// The lines of a text file, without their CR LF or LF ends.
inline std::vector<std::string_view> fileLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// What a failing call prints and the code it exits with.
struct Fault {
  std::string Text = "ERROR: injected failure";
  int Exit = 1;
};

// The fault of machine.txt's first line
// "Fail<TAB>Call=<program>[<TAB>Arg=<text>][<TAB>Text=<line>][<TAB>Exit=<code>]"
// whose Arg one of `args` contains (any call without Arg). Every other line
// belongs to the simulated WMI.
inline std::optional<Fault> injectedFault(std::string_view program,
                                          const std::vector<std::string>& args) {
  auto data = platform::readFile(folderFile("machine.txt"));
  if (!data) return std::nullopt;
  for (std::string_view line : fileLines(*data)) {
    auto fields = splitTabs(line);
    if (trimSpace(fields[0]) != "Fail") continue;
    bool callMatches = false;
    bool argMatches = true;
    Fault fault;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = fields[i];
      if (f.starts_with("Call=")) {
        callMatches = toLower(f.substr(5)) == toLower(program);
      } else if (f.starts_with("Arg=")) {
        std::string_view want = f.substr(4);
        argMatches = false;
        for (const auto& a : args) {
          if (a.find(want) != std::string::npos) argMatches = true;
        }
      } else if (f.starts_with("Text=")) {
        fault.Text = std::string(f.substr(5));
      } else if (f.starts_with("Exit=")) {
        fault.Exit = std::atoi(std::string(f.substr(5)).c_str());
      }
    }
    if (callMatches && argMatches) return fault;
  }
  return std::nullopt;
}

// True when a Fail line of machine.txt fails this call (see injectedFault).
inline bool injectedFailure(std::string_view program, const std::vector<std::string>& args) {
  return injectedFault(program, args).has_value();
}

// Records the call in the trace file that machine.txt names, if any (and may
// kill the calling program there, for the fault sweep).
inline void traceCall(std::string_view program, const std::vector<std::string>& args) {
  auto data = platform::readFile(folderFile("machine.txt"));
  if (!data) return;
  sim::Machine machine = sim::Machine::parse(*data);
  sim::traceCall(sim::traceKnobs(machine), program, args, sim::Served::ByChildTool);
}

// Writes a file under a name of this process's own, then renames it into
// place, so concurrent writers never mix their texts.
inline bool writeAtomically(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  if (!platform::writeFile(tmp, data)) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace standin

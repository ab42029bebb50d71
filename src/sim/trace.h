// Call tracing of the stand-in platform, for the fault sweep: the line
// "Sim<TAB>Trace=<file>[<TAB>KillAt=<n>]" in machine.txt makes the simulated
// WMI and the stand-in tools append each call they serve to <file>, and kill
// the program with SIGKILL at the n-th line of that file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Machine;

struct TraceKnobs {
  std::string File;    // empty: no tracing
  int64_t KillAt = 0;  // 1-based line of the trace file; 0: never
};

// The knobs of the first Sim line.
TraceKnobs traceKnobs(Machine& machine);

enum class Served { ByProgram, ByChildTool };

// Appends "<program pid><TAB><call>[<TAB><arg>]..." to the trace file (tabs
// and line ends in arguments become spaces). When the line is number KillAt,
// kills the program: this process, or for a stand-in tool its parent.
void traceCall(const TraceKnobs& knobs, std::string_view call, const std::vector<std::string>& args,
               Served by);

}  // namespace sim

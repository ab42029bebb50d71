#include "sim/trace.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include "core/text.h"
#include "sim/simmachine.h"

namespace sim {

TraceKnobs traceKnobs(Machine& machine) {
  TraceKnobs knobs;
  std::vector<Record*> lines = machine.objects("Sim");
  if (lines.empty()) return knobs;
  knobs.File = lines.front()->get("Trace");
  if (auto p = parseInt64(lines.front()->get("KillAt")); p.ok() && p.value > 0)
    knobs.KillAt = p.value;
  return knobs;
}

#ifdef _WIN32

// The sweep that uses the trace runs on the native build only.
void traceCall(const TraceKnobs&, std::string_view, const std::vector<std::string>&, Served) {}

#else

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void oneLine(std::string& out, std::string_view text) {
  for (char c : text) out += c == '\t' || c == '\r' || c == '\n' ? ' ' : c;
}

}  // namespace

void traceCall(const TraceKnobs& knobs, std::string_view call, const std::vector<std::string>& args,
               Served by) {
  if (knobs.File.empty()) return;
  Fd f{::open(knobs.File.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (f.fd < 0) return;
  // Counting the lines and appending one is a single step for every process.
  while (::flock(f.fd, LOCK_EX) != 0)
    if (errno != EINTR) return;
  int64_t number = 1;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(f.fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) number += buf[i] == '\n';
    at += n;
  }
  pid_t program = by == Served::ByProgram ? ::getpid() : ::getppid();
  std::string line = std::to_string(program) + "\t";
  oneLine(line, call);
  for (const std::string& a : args) {
    line += '\t';
    oneLine(line, a);
  }
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(f.fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    done += static_cast<size_t>(n);
  }
  if (number != knobs.KillAt) return;
  ::kill(program, SIGKILL);
  // A tool whose caller is gone serves nothing.
  if (by == Served::ByChildTool) ::_exit(1);
}

#endif

}  // namespace sim

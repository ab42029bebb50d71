// What the stand-in's shadow copy files share between reading a copy,
// writing a restore, and listing a tree and its folders' identities. A
// copy's device is a folder of the simulated machine (see Sim.Root), and a
// path belongs to the volume whose Sim.Root holds it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/fs.h"
#include "platform/posix/fd.h"
#include "platform/snapfiles_read.h"
#include "platform/tree_list.h"
#include "sim/simmachine.h"

namespace platform::posix {

inline Error errnoError(std::string_view op, std::string_view path, int code) {
  return pathError(op, path, code);
}

inline std::vector<std::string> splitNames(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

inline std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// The simulated machine as a command finds it, for its Fail lines; read once
// per restore, not once per file.
inline sim::Machine simulatedMachine() {
  auto text = readFile(sim::machinePath());
  return text ? sim::Machine::parse(*text) : sim::Machine();
}

inline std::string joined(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

// Walks `names` from the copy's root, each name opened without following a
// link. Returns the descriptor of the last one (O_PATH) and its facts.
Result<std::pair<Fd, FileFacts>> walk(const std::string& device,
                                      const std::vector<std::string>& names);

// Reopens what an O_PATH descriptor names (a plain file or folder the walk
// found, never a link) for reading.
inline int reopen(const Fd& path, int flags) {
  return ::open(("/proc/self/fd/" + std::to_string(path.get())).c_str(), flags | O_CLOEXEC);
}

// Where a resolved path lies: the volume of machine.txt whose Sim.Root holds
// it; no volume (another drive) when none does.
Result<VolumePlace> placeOfResolved(const std::string& real);

// The folder at `names` in the copy, opened for listing, and its path there.
Result<std::pair<Fd, std::string>> openCopyFolder(const std::string& device,
                                                  const std::vector<std::string>& names);

}  // namespace platform::posix

namespace platform {

struct TreeLister::Native {
  posix::Fd top;
  dev_t device = 0;  // the top's: a folder on another is a mount point
  // In a copy: its device and the top's place in it, where the stand-in
  // kept the file IDs the copy's own files lack.
  std::string copy, place;
  sim::Machine machine;  // for its Fail lines with Call=ListCopy
  // The folders on the way to the one whose subfolders identify read last,
  // each held with the IDs kept for its entries: a walk depth first asks for
  // one folder's subfolders one after another, and comes back up the same
  // way, so each folder costs one stat, not a walk from the top.
  struct Held {
    std::string name;
    posix::Fd dir;
    std::map<std::string, uint64_t> kept;
  };
  mutable std::vector<Held> chain;
  mutable std::optional<std::map<std::string, uint64_t>> topKept;
};

}  // namespace platform

// The file contents of the simulated shadow copies: a volume with a
// Sim.Root folder has that folder's tree kept, at each Create, in a folder of
// the simulated machine that stands for the copy's device.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"

namespace sim {

// Copies the tree of `root` to "<machine folder>/Copies/<id>", keeping each
// entry's last-write time and copying links as links; returns that folder.
Result<std::string> keepTree(const std::string& root, const std::string& id);
// The file IDs a real copy keeps, which a plain copy of the files has not:
// each entry's live inode when keepTree copied it, by name, and the folder's
// own as ".", for the folder `folder` (names joined by '/', "" for the top)
// of the copy `device`. Empty where none were kept: under Wine the copies
// have IDs of their own.
std::map<std::string, uint64_t> keptIds(const std::string& device, const std::string& folder);
// Removes a copy's folder, when it is one that keepTree made.
void dropTree(const std::string& deviceObject);

}  // namespace sim

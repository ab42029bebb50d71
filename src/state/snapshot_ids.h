// snapshots.txt: the IDs of the program's own shadow copies, one a line.
// The hourly run and install add to it, pruning and uninstall strike from it;
// nothing else is ever deleted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

Result<std::vector<std::string>> ourIDs();
// "{8-4-4-4-12}" in hexadecimal digits of either case, nothing around it.
bool isSnapshotID(std::string_view text);
Done saveIDs(const std::vector<std::string>& ids);

// Columns a person reads at a glance, for list and versions.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace commands {

using TableRow = std::array<std::string, 4>;

// The heading and the rows, each column padded to its widest cell (counted
// in characters) and two spaces; the last column is not padded.
std::string table(const TableRow& heading, const std::vector<TableRow>& rows);

}  // namespace commands

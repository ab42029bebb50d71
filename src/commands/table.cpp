/*
 * Measures the first three columns over the heading and every row, then builds each line with
 * cells padded to those widths.
 */
#include "commands/table.h"

#include <algorithm>

namespace commands {

namespace {

size_t characters(const std::string& text) {
  size_t n = 0;
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é", stored as C3 A9, counts as one
  // character.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string table(const TableRow& heading, const std::vector<TableRow>& rows) {
  std::array<size_t, 3> widths{};
  for (size_t i = 0; i < widths.size(); ++i) {
    widths[i] = characters(heading[i]);
    for (const TableRow& r : rows) widths[i] = std::max(widths[i], characters(r[i]));
  }
  auto line = [&](const TableRow& r) {
    std::string out;
    for (size_t i = 0; i < widths.size(); ++i) {
      out += r[i] + std::string(widths[i] + 2 - characters(r[i]), ' ');
    }
    return out + r[3] + "\n";
  };
  std::string out = line(heading);
  for (const TableRow& r : rows) out += line(r);
  return out;
}

}  // namespace commands

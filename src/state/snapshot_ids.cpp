#include "state/snapshot_ids.h"

#include "core/text.h"
#include "platform/fs.h"
#include "state/data_folder.h"

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool isSnapshotID(std::string_view text) {
  static constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'x' ? !isHexDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

Result<std::vector<std::string>> ourIDs() {
  std::vector<std::string> ids;
  auto path = verifiedFile("snapshots.txt");
  Result<std::string> data = path ? platform::readFile(*path) : fail(path.error());
  if (!data) {
    if (isNotExist(data.error())) return ids;
    return fail(data.error());
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view piece = trimSpace(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (isSnapshotID(piece)) ids.emplace_back(piece);
  }
  return ids;
}

Done saveIDs(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += id + "\r\n";
  auto path = verifiedFile("snapshots.txt");
  if (!path) return fail(path.error());
  return platform::replaceFile(*path, text, keepFor(*path));
}

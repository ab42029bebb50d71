#include "state/snapshot_ids.h"

#include "core/text.h"
#include "platform/fs.h"
#include "state/data_folder.h"
#include "state/drive_files.h"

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

Result<std::vector<OwnCopy>> ownCopies() {
  std::vector<OwnCopy> copies;
  auto path = verifiedFile("snapshots.txt");
  Result<std::string> data = path ? platform::readFile(*path) : fail(path.error());
  if (!data) {
    if (isNotExist(data.error())) return copies;
    return fail(data.error());
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t tab = line.find('\t');
    std::string_view id = trimSpace(line.substr(0, tab));
    std::string_view volume = tab == std::string_view::npos ? "" : trimSpace(line.substr(tab + 1));
    if (!isSnapshotID(id)) continue;
    // A volume that is not one is not known: the next run fills it in.
    copies.push_back(OwnCopy{std::string(id), isVolumeGuidPath(volume) ? std::string(volume) : ""});
  }
  return copies;
}

Done saveOwnCopies(const std::vector<OwnCopy>& copies) {
  std::string text;
  for (const OwnCopy& c : copies) {
    text += c.ID;
    if (!c.VolumeID.empty()) text += "\t" + c.VolumeID;
    text += "\r\n";
  }
  auto path = verifiedFile("snapshots.txt");
  if (!path) return fail(path.error());
  return platform::replaceFile(path.value(), text, keepFor(*path));
}

/*
 * Recognizes names by their text alone: a known prefix, a braced GUID and, for the files of
 * further drives, a final ".txt". Lengths are checked before a name is cut, and isSnapshotID
 * judges the GUID part for all of them.
 */
#include "state/file_names.h"

#include "core/text.h"

namespace {

constexpr std::string_view kHoldPrefix = "hold-";
constexpr std::string_view kDrivePrefixes[] = {"status-", "lost-", "forecast-", "snapshots-"};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool isSnapshotID(std::string_view text) {
  static constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // An x in the shape takes any hexadecimal digit; braces and hyphens must stand exactly where
    // the shape has them.
    if (kShape[i] == 'x' ? !isHexDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

bool sameName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return equalFold(a, b);
#else
  return a == b;
#endif
}

std::string holdFileName(std::string_view id) {
  // Upper case gives one copy a single hold file name, whichever case its ID came in, even where
  // file names are case-sensitive.
  return std::string(kHoldPrefix) + toUpper(id);
}

bool isHoldFileName(std::string_view name) {
  return name.size() > kHoldPrefix.size() &&
         sameName(name.substr(0, kHoldPrefix.size()), kHoldPrefix) &&
         isSnapshotID(name.substr(kHoldPrefix.size()));
}

bool isCopyListName(std::string_view name) {
  // 10 for the prefix, 38 for the braced GUID and 4 for ".txt" make 52, so "snapshots-volumes.txt"
  // with its 21 characters does not pass.
  return name.size() == kCopyListPrefix.size() + 38 + 4 &&
         equalFold(name.substr(0, kCopyListPrefix.size()), kCopyListPrefix) &&
         equalFold(name.substr(name.size() - 4), ".txt") &&
         isSnapshotID(name.substr(kCopyListPrefix.size(), 38));
}

bool isDriveFileName(std::string_view name) {
  for (std::string_view prefix : kDrivePrefixes) {
    if (name.size() != prefix.size() + 38 + 4) continue;
    if (!equalFold(name.substr(0, prefix.size()), prefix)) continue;
    if (!equalFold(name.substr(name.size() - 4), ".txt")) continue;
    if (isSnapshotID(name.substr(prefix.size(), 38))) return true;
  }
  return false;
}

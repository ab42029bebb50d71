/*
 * Derives a drive's file names and registry value from the GUID in its volume path, whose shape is
 * checked before the GUID is cut out.
 */
#include "state/drive_files.h"

#include "core/text.h"
#include "state/file_names.h"

namespace {

constexpr std::string_view kVolumePrefix = "\\\\?\\Volume";

}  // namespace

bool isVolumeGuidPath(std::string_view text) {
  if (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  if (text.size() <= kVolumePrefix.size() ||
      !equalFold(text.substr(0, kVolumePrefix.size()), kVolumePrefix)) {
    return false;
  }
  return isSnapshotID(text.substr(kVolumePrefix.size()));
}

std::string volumeGuid(std::string_view volumeID) {
  if (!isVolumeGuidPath(volumeID)) return "";
  // A GUID is 36 characters and its braces make 38, so this cut also leaves out a final backslash.
  // Lower case gives one volume the same names however its path was typed.
  std::string_view guid = volumeID.substr(kVolumePrefix.size(), 38);
  return toLower(guid);
}

DriveFiles driveFiles(std::string_view volumeID, bool first) {
  const std::string guid = volumeGuid(volumeID);
  if (first || guid.empty()) return DriveFiles();
  return DriveFiles{"status-" + guid + ".txt", "lost-" + guid + ".txt", "forecast-" + guid + ".txt",
                    "Record-" + guid};
}

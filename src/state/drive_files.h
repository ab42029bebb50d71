// Where each protected drive's record and tallies are kept. The first drive
// keeps the names a one-drive installation has always used; every further
// drive's are named by its volume GUID, never by its letter, which can move
// to another disk.
#pragma once

#include <string>
#include <string_view>

struct DriveFiles {
  std::string Status = "status.txt";
  std::string Lost = "lost.txt";
  std::string Forecast = "forecast.txt";
  std::string RecordValue = "Record";  // the registry value the record is published in
};

// The names of the drive whose volume is `volumeID` (\\?\Volume{GUID}\):
// today's names when it is the first drive, else "status-{GUID}.txt",
// "lost-{GUID}.txt", "forecast-{GUID}.txt" and the value "Record-{GUID}".
DriveFiles driveFiles(std::string_view volumeID, bool first);

// "{GUID}" of a volume GUID path "\\?\Volume{GUID}\", in lower case; empty
// when `volumeID` is not one.
std::string volumeGuid(std::string_view volumeID);
// Whether `text` is a volume GUID path, with or without its final backslash.
bool isVolumeGuidPath(std::string_view text);

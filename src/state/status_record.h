// status.txt: what the last run did and what the drive holds now, written
// whole by every run and by install, and published for users in the
// registry (HKLM\SOFTWARE\Sorvane Snapshots, value Record), since no user may
// open the data folder's files. status, check and the window read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "state/drive_files.h"

// Where every writer of status.txt also publishes the record for users, who
// may open no file of the data folder: HKLM\<kStatusKey>, value kStatusValue,
// one "key = value" string per key.
inline constexpr std::string_view kStatusKey = "SOFTWARE\\Sorvane Snapshots";
inline constexpr std::string_view kStatusValue = "Record";

struct Status {
  Time LastAttempt;
  Time LastOK;
  std::string LastError;
  double Seconds = 0;
  int64_t Ours = 0;
  int64_t Total = 0;
  Time Oldest;
  uint64_t Used = 0;
  uint64_t Max = 0;
  uint64_t SetMax = 0;
  std::string Volume;
  // The volume GUID path of the drive (volume_id); empty in a record written
  // before drives were known by their volume.
  std::string VolumeID;
  // In the first drive's record only: the volume GUID paths of the further
  // drives, whose records are kept under their GUIDs (more_volumes, ";"
  // between them). Empty on a one-drive installation.
  std::vector<std::string> MoreVolumes;
  // The tally of lost.txt while a loss is recent; written only while Lost > 0.
  int64_t Lost = 0;
  Time LostLast;
  // When the last loss was every shadow copy of the drive at once (with
  // LostLast while that loss is recent).
  Time LostAll;
  // The forecast: how many hours of snapshots the space allowed holds at the
  // drive's rate of change since ReachSince (its oldest shadow copy), against
  // the hours the settings ask for. ReachHours 0: no forecast.
  double ReachHours = 0;
  int64_t ReachWantedHours = 0;
  Time ReachSince;
  // Keys whose text is there but gives no number or time (no parse, out of
  // range, not finite), in the record's order; noted by loadStatus, never
  // written.
  std::vector<std::string> Damaged;
};

// Writes the drive's record whole, then publishes it whole.
Done saveStatus(const Status& status, const DriveFiles& files = {});
// With an error (file unreadable), a fresh all-zero record.
WithError<Status> loadStatus(const DriveFiles& files = {});
// Every protected drive's record: the first drive's, then one for each
// volume its record names in more_volumes, in that order. A further record
// that cannot be read comes with its error and its Volume and VolumeID
// filled in as far as they are known.
std::vector<WithError<Status>> loadDriveStatuses();

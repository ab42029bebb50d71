/*
 * Keeps a drive's loss tally and the time of its last forecast warning in two small key-value
 * files. The loaders answer any failure with zero values, so a caller cannot tell it from an empty
 * record; the savers do return their errors.
 */
#include "state/tallies.h"

#include <string>

#include "state/data_folder.h"
#include "state/key_values.h"

LostTally loadLostTally(const DriveFiles& files) {
  LostTally tally;
  auto path = verifiedFile(files.Lost);
  if (!path) return tally;
  auto kv = readKV(*path);
  // On an error readKV may return part of the map; none of it is used.
  if (kv.error) return tally;
  tally.Lost = parseSigned(valueOf(kv.value, "lost"));
  tally.LostLast = parseTime(valueOf(kv.value, "lost_last"));
  tally.LostAll = parseTime(valueOf(kv.value, "lost_all"));
  return tally;
}

Done saveLostTally(const LostTally& tally, const DriveFiles& files) {
  auto path = verifiedFile(files.Lost);
  if (!path) return fail(path.error());
  KeyValues kv{{"lost", std::to_string(tally.Lost)}, {"lost_last", tally.LostLast.rfc3339()}};
  if (!tally.LostAll.isZero()) kv["lost_all"] = tally.LostAll.rfc3339();
  return writeKV(*path, kv, "");
}

Time loadForecastWarned(const DriveFiles& files) {
  auto path = verifiedFile(files.Forecast);
  if (!path) return Time();
  auto kv = readKV(*path);
  return kv.error ? Time() : parseTime(valueOf(kv.value, "warned"));
}

Done saveForecastWarned(Time warned, const DriveFiles& files) {
  auto path = verifiedFile(files.Forecast);
  if (!path) return fail(path.error());
  KeyValues kv;
  // Saving a zero time clears the warning: the file is written without the key, which loads as
  // zero again.
  if (!warned.isZero()) kv["warned"] = warned.rfc3339();
  return writeKV(*path, kv, "");
}

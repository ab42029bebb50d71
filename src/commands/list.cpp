// list: every shadow copy of the protected drive, newest first, with why the
// retention rule keeps each of the program's own and until when. It reads
// only: no file of the program changes, and no command lock is taken.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/table.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/system.h"
#include "retention.h"
#include "state.h"
#include "window.h"
#include "wmi.h"

namespace commands {

namespace {

std::string keptAs(const Keeping& k) {
  switch (k.By) {
    case KeptBy::Hourly:
      return k.ThenDaily ? "hourly, then daily" : "hourly";
    case KeptBy::Daily:
      return k.TodaysSoFar ? "daily (today's so far)" : "daily";
    case KeptBy::Goes:
      break;
  }
  return "goes at the next run";
}

std::string copies(size_t n) {
  return format(n == 1 ? "%d shadow copy" : "%d shadow copies", n);
}

}  // namespace

Done cmdList(const std::vector<std::string>& args) {
  if (!args.empty()) return fail(errorf("list takes no arguments, not %q", args.front()));
  // The settings name the drive and the list names the program's own copies:
  // both only from the program's own folder. A missing one means nothing of
  // this program's yet.
  if (auto r = verifyDataDir(); !r) return fail(r.error());
  WithError<Settings> loaded = loadSettings();
  if (loaded.error) return fail(errorf("settings: %w", *loaded.error));
  const Settings& settings = loaded.value;
  Result<std::vector<std::string>> ids = ourIDs();
  if (!ids) return fail(errorf("snapshot list: %w", ids.error()));
  std::set<std::string> ours;
  for (const std::string& id : *ids) ours.insert(toUpper(id));

  Result<wmi> conn = openWMI();
  if (!conn) return fail(conn.error());
  WithError<VolumeInfo> volume = conn->volumeInfo(settings.Volume);
  if (volume.error) return fail(*volume.error);
  Result<std::vector<Shadow>> listed = conn->shadows();
  if (!listed) return fail(listed.error());

  std::vector<Shadow> drive;
  for (const Shadow& s : *listed) {
    if (equalFold(s.VolumeName, volume.value.DeviceID)) drive.push_back(s);
  }
  std::stable_sort(drive.begin(), drive.end(),
                   [](const Shadow& a, const Shadow& b) { return a.Created > b.Created; });
  // The rule sees the program's own copies only, as pruning does.
  const Time now = Time::now();
  std::vector<Snap> own;
  for (const Shadow& s : drive) {
    if (ours.contains(toUpper(s.ID))) own.push_back(Snap{s.ID, s.Created});
  }
  const std::vector<Keeping> kept = WhyKept(own, now, settings.KeepHours, settings.KeepDays);

  std::vector<TableRow> rows;
  size_t ownIndex = 0;
  for (const Shadow& s : drive) {
    TableRow row{when(s.Created, now), "not this program's", "", s.ID};
    if (ours.contains(toUpper(s.ID))) {
      const Keeping& k = kept[ownIndex++];
      row[1] = keptAs(k);
      if (k.By != KeptBy::Goes) row[2] = when(k.Until, now);
    }
    rows.push_back(row);
  }

  std::string drivename = settings.Volume;
  while (!drivename.empty() && drivename.back() == '\\') drivename.pop_back();
  std::string out = format("Shadow copies of drive %s, newest first:\n\n", drivename);
  out += rows.empty() ? std::string("(none)\n")
                      : table({"Taken", "Kept as", "Kept until", "ID"}, rows);
  const size_t others = drive.size() - own.size();
  out += format("\n%s: %d of this program's, %d not", copies(drive.size()), own.size(), others);
  const VolumeInfo& v = volume.value;
  if (!v.HasStorage) {
    out += "; no shadow storage on the drive yet.\n";
  } else if (v.MaxSpace >= kUnboundedSpace) {
    out += format("; %s used, no limit set.\n", formatGB(v.UsedSpace));
  } else {
    out += format("; %s used of %s allowed.\n", formatGB(v.UsedSpace), formatGB(v.MaxSpace));
  }
  if (drive.size() > 59) {
    out +=
        "Windows keeps at most 64 shadow copies of a drive and deletes the oldest itself "
        "beyond that.\n";
  }
  platform::writeOut(out);
  return {};
}

}  // namespace commands

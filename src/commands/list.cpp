// list: every shadow copy of each protected drive, newest first, with why the
// retention rule keeps each of the program's own and until when. It reads
// only: no file of the program changes, and no command lock is taken.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/command_words.h"
#include "commands/commands.h"
#include "commands/shared.h"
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

// Words the retention rule's verdict for the "Kept as" column. Goes leaves the switch for the last
// return, which also covers a value outside the enum.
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

// Just 1 takes the singular, so zero reads "0 shadow copies".
std::string countCopies(size_t n) {
  return format(n == 1 ? "%d shadow copy" : "%d shadow copies", n);
}

}  // namespace

namespace {

// The -volume options of list: which protected drives to show.
Result<std::vector<std::string>> listVolumes(const std::vector<std::string>& args) {
  // Stays empty when no -volume is given, which cmdList takes as all protected drives.
  std::vector<std::string> volumes;
  WordRules rules;
  rules.Valued = rules.Repeatable = {"-volume"};
  rules.TakesSubject = false;
  rules.EqualsForm = true;
  // A -volume without its value gets its own message; every other fault is answered by quoting the
  // word that list does not take.
  rules.Refuse = [](WordFault fault, const OptionWord& w) {
    if (fault == WordFault::NeedsValue) return errorf("flag needs an argument: %s", w.Name);
    return errorf("list takes only -volume, not %q", w.Word);
  };
  rules.Take = [&](const OptionWord& w, const std::string& value) -> Done {
    // One value may name several drives, split at semicolons, and a repeated option adds to the
    // same list: "C:;D:" and two separate options both give two entries.
    const std::vector<std::string> pieces = splitList(value, ';');
    if (pieces.empty())
      return fail(errorf("invalid value %q for flag %s: no drive given", value, w.Name));
    for (const std::string& piece : pieces) {
      // One bad piece refuses the whole command instead of being skipped, so a typing mistake
      // cannot silently shorten the list.
      const std::string volume = normalVolume(piece);
      if (volume.empty())
        return fail(errorf("invalid value %q for flag %s: not a drive", piece, w.Name));
      volumes.push_back(volume);
    }
    return {};
  };
  // The volumes are filled by rules.Take during this call, so the list is complete only after it
  // succeeds.
  if (auto words = readCommandWords(args, rules); !words) return fail(words.error());
  return volumes;
}

// A drive can be asked for by its letter or by its volume ID. The names from listVolumes are never
// empty, so a drive stored without an ID is not matched by accident.
bool named(const std::vector<std::string>& volumes, const ProtectedDrive& drive) {
  for (const std::string& v : volumes) {
    if (equalFold(v, drive.Volume) || equalFold(v, drive.VolumeID)) return true;
  }
  return false;
}

// One drive's part of the list.
std::string driveList(const Settings& settings, const ProtectedDrive& drive,
                      const std::set<std::string>& ours, const std::vector<Shadow>& listed,
                      const VolumeInfo& v) {
  // The given list spans all drives; the volume ID just read from the system picks out this
  // drive's copies.
  std::vector<Shadow> copies;
  for (const Shadow& s : listed) {
    if (equalFold(s.VolumeName, v.DeviceID)) copies.push_back(s);
  }
  std::stable_sort(copies.begin(), copies.end(),
                   [](const Shadow& a, const Shadow& b) { return a.Created > b.Created; });
  // The rule sees the program's own copies only, as pruning does.
  const Time now = Time::now();
  // Built from the sorted copies, so it is newest first as well. The IDs in the set are upper
  // case, and each lookup must fold the ID the same way.
  std::vector<Snap> own;
  for (const Shadow& s : copies) {
    if (ours.contains(toUpper(s.ID))) own.push_back(Snap{s.ID, s.Created});
  }
  const std::vector<Keeping> kept = WhyKept(own, now, settings.KeepHours, settings.KeepDays);

  std::vector<TableRow> rows;
  // The verdicts are matched by position, so this index moves on only at the program's own copies.
  // With own, foreign, own, the first row takes kept[0] and the third kept[1]. The test here must
  // stay the same as the one that filled the own list.
  size_t ownIndex = 0;
  for (const Shadow& s : copies) {
    TableRow row{when(s.Created, now), "not this program's", "", s.ID};
    if (ours.contains(toUpper(s.ID))) {
      const Keeping& k = kept[ownIndex++];
      row[1] = keptAs(k);
      // A copy that goes at the next run has no end time to show, so its cell stays empty.
      if (k.By != KeptBy::Goes) row[2] = when(k.Until, now);
    }
    rows.push_back(row);
  }

  std::string out = format("Shadow copies of drive %s, newest first:\n\n", driveName(drive.Volume));
  out += rows.empty() ? std::string("(none)\n")
                      : table({"Taken", "Kept as", "Kept until", "ID"}, rows);
  // Cannot wrap below zero, as the own list is drawn from these same copies.
  const size_t others = copies.size() - own.size();
  out +=
      format("\n%s: %d of this program's, %d not", countCopies(copies.size()), own.size(), others);
  if (!v.HasStorage) {
    out += "; no shadow storage on the drive yet.\n";
  } else if (v.MaxSpace >= kUnboundedSpace) {
    out += format("; %s used, no limit set.\n", formatGB(v.UsedSpace));
  } else {
    out += format("; %s used of %s allowed.\n", formatGB(v.UsedSpace), formatGB(v.MaxSpace));
  }
  // Copies of other programs count too, because the Windows limit is for the drive as a whole. The
  // note appears from 60 copies on, before the limit is reached.
  if (copies.size() > 59) {
    out +=
        "Windows keeps at most 64 shadow copies of a drive and deletes the oldest itself "
        "beyond that.\n";
  }
  return out;
}

}  // namespace

Done cmdList(const std::vector<std::string>& args) {
  Result<std::vector<std::string>> only = listVolumes(args);
  if (!only) return fail(only.error());
  // The settings name the drives and the list names the program's own copies:
  // both only from the program's own folder. A missing one means nothing of
  // this program's yet.
  if (auto r = verifyDataDir(); !r) return fail(r.error());
  WithError<Settings> loaded = loadSettings();
  if (loaded.error) return fail(errorf("settings: %w", *loaded.error));
  const Settings& settings = loaded.value;
  std::vector<ProtectedDrive> drives;
  for (const ProtectedDrive& d : settings.Drives) {
    if (only->empty() || named(*only, d)) drives.push_back(d);
  }
  if (drives.empty()) {
    return fail(errorf("%s is not a protected drive", driveName(only->front())));
  }
  Result<std::vector<OwnCopy>> copies = ownCopies();
  if (!copies) return fail(errorf("snapshot list: %w", copies.error()));
  std::set<std::string> ours;
  // Upper case here is what driveList's lookups expect.
  for (const OwnCopy& c : *copies) ours.insert(toUpper(c.ID));

  Result<wmi> conn = openWMI();
  if (!conn) return fail(conn.error());
  // Read once for all drives; driveList filters it for each.
  Result<std::vector<Shadow>> listed = conn->shadows();
  if (!listed) return fail(listed.error());

  std::string out;
  std::optional<Error> firstError;
  for (const ProtectedDrive& drive : drives) {
    if (!out.empty()) out += "\n";
    WithError<VolumeInfo> volume = conn->volumeInfo(volumeOf(drive));
    // With several protected drives an absent one is an ordinary state: it gets a line of text and
    // does not make the command fail. The test counts all protected drives, not those chosen with
    // -volume.
    if (volume.error && isNotExist(*volume.error) && settings.Drives.size() > 1) {
      size_t kept = 0;
      // The volume cannot be asked now, so its copies are counted from the program's own list by
      // the stored volume ID.
      for (const OwnCopy& c : *copies) kept += equalFold(c.VolumeID, drive.VolumeID) ? 1 : 0;
      out += format("Drive %s (%s) is not connected; %s of this program's come back with it.\n",
                    driveName(drive.Volume), volumeGuid(drive.VolumeID), countCopies(kept));
      continue;
    }
    if (volume.error) {
      // With a single protected drive there is nothing else to list, so the error is returned and
      // no list is written.
      if (settings.Drives.size() == 1) return fail(*volume.error);
      out += format("Drive %s%v\n", aboutDrive(drive.Volume).substr(6), *volume.error);
      // The other drives are still listed. The first error is kept and returned after the output,
      // so the command fails even though it printed a list.
      if (!firstError) firstError = *volume.error;
      continue;
    }
    out += driveList(settings, drive, ours, *listed, volume.value);
  }
  platform::writeOut(out);
  if (firstError) return fail(*firstError);
  return {};
}

}  // namespace commands

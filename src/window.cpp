/*
 * Turns the drives' status records and the task's state into the plain text shown in a message
 * box. showWindow gathers the data and windowContent composes caption, text and icon from it
 * without displaying anything. A single readable drive gets a report of its own form, several
 * drives get one paragraph each, and both use the same figure, condition and closing lines. The
 * wording functions return fragments whose leading spaces, commas and line ends are made to fit
 * together, so a change to one has to be checked against the function that joins it.
 */
#include "window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "health.h"
#include "platform/system.h"
#include "retention.h"
#include "task.h"

namespace {

constexpr unsigned kIconWarning = 0x30;       // MB_ICONWARNING
constexpr unsigned kIconInformation = 0x40;   // MB_ICONINFORMATION
constexpr unsigned kSetForeground = 0x10000;  // MB_SETFOREGROUND

constexpr std::string_view kUnreadable =
    "Sorvane Snapshots has not taken a snapshot yet, or its status cannot be read.\n\n"
    "Reinstalling it will take the first snapshot.";

}  // namespace

// Names Windows alone as the cause only when the record shows a limit that makes it delete copies;
// otherwise someone else may have done it. `cause` starts with a comma and `advice` with a space
// because conditionParagraphs sets them directly behind other text.
LossWording lossWording(const Status& st) {
  LossWording w;
  const bool full = spaceFull(st), limit = atCopyLimit(st);
  w.who = full || limit ? "Windows" : "Windows or someone else";
  std::vector<std::string> causes;
  if (full) {
    causes.push_back(format("the space allowed (%s) was full", formatGB(st.Max)));
    w.advice +=
        " Allow more space (Max Usage under System Protection, or maxspace in settings.txt and "
        "install again), or keep fewer days.";
    w.namesSpace = true;
  }
  if (limit) {
    causes.push_back(format("the drive holds %d snapshots and Windows keeps at most 64", st.Total));
    w.advice +=
        " Keep fewer hours or days (install again with -keep-hours or -keep-days): the drive's "
        "other shadow copies count towards the 64 as well.";
  }
  // With no known cause `cause` stays empty, so the sentence ends without a reason and the advice
  // says where to look for one.
  if (causes.empty()) {
    w.advice =
        " Windows deletes them itself when the drive runs low on free space, and Disk Cleanup or "
        "another tool can delete them: the System log in Event Viewer may tell which (events "
        "from the source volsnap).";
  } else {
    // At most two causes can be listed, space before count: ", because the space allowed (...) was
    // full, and the drive holds 64 snapshots ...".
    w.cause = ", because " + causes[0];
    if (causes.size() > 1) w.cause += ", and " + causes[1];
  }
  return w;
}

std::string lostAllSentence(const std::string& volume) {
  return format(
      "All snapshots of drive %s were deleted at once, together with every other shadow copy of "
      "the drive.",
      driveName(volume));
}

std::string lostAllAdvice() {
  return "Look first in the System log in Event Viewer, for events from the source volsnap: "
         "Windows drops all copies itself when their storage cannot grow in time. Other usual "
         "causes are an administrator deleting them (vssadmin, wmic or PowerShell), Disk Cleanup, "
         "System Protection turned off, or a Windows feature update. If none of these happened "
         "here, have this computer checked: malicious programs delete shadow copies before they "
         "encrypt files.";
}

namespace {

// "9 days" from 48 hours up, else "30 hours".
std::string hoursText(double hours) {
  // Rounds to the nearest unit, halves upward: 60 hours are 2.5 days and read "3 days", while 47.6
  // hours stay below the limit and read "48 hours". Less than half an hour still reads "1 hour",
  // never 0.
  if (hours >= 48) {
    const int64_t days = std::llround(hours / 24);
    return format(days == 1 ? "%d day" : "%d days", days);
  }
  const int64_t whole = std::max<int64_t>(1, std::llround(hours));
  return format(whole == 1 ? "%d hour" : "%d hours", whole);
}

}  // namespace

std::string forecastText(const Status& st) {
  // The measured span ends at the last good snapshot, or at the last attempt when there has been
  // none.
  const Time measured = st.LastOK.isZero() ? st.LastAttempt : st.LastOK;
  const double span = static_cast<double>(measured - st.ReachSince) / static_cast<double>(kHour);
  // The same limit of 48 as in hoursText, so that "the 7 days kept" is followed by "keep fewer
  // days" and not by hours.
  const bool inDays = st.ReachWantedHours >= 48;
  return format(
      "At the rate this drive has changed over the last %s, the space allowed (%s) holds about %s "
      "of snapshots, fewer than the %s kept: Windows will delete the oldest before this program "
      "would. Allow more space (Max Usage under System Protection, or maxspace in settings.txt and "
      "install again), or keep fewer %s.",
      hoursText(span), formatGB(st.Max), hoursText(st.ReachHours),
      hoursText(static_cast<double>(st.ReachWantedHours)), inDays ? "days" : "hours");
}

std::string statusDrive(const Status& st) {
  std::string_view volume = st.Volume.empty() ? std::string_view(st.VolumeID) : st.Volume;
  // A letter's stray backslashes (a record edited by hand) are not its name.
  if (!isVolumeGuidPath(volume)) {
    while (!volume.empty() && volume.back() == '\\') volume.remove_suffix(1);
  }
  return driveName(std::string(volume));
}

std::string driveHeading(const Status& st) {
  const std::string drive = statusDrive(st);
  // A drive letter brings its own colon, so adding one blindly would give "D::".
  return drive.ends_with(':') ? drive : drive + ":";
}

namespace {

constexpr std::string_view kRecover =
    "To get a file back: close the program using it, then right-click the file itself if you "
    "saved over it, or the folder it was in if you deleted it. Choose Properties, then the "
    "Previous Versions tab. Open a version from before the mistake and copy the file out. "
    "From an elevated prompt, \"sorvane-snapshots versions FILE\" lists the file's versions "
    "and \"sorvane-snapshots restore FILE\" brings the last one back beside it.";
constexpr std::string_view kFirstSnapshot =
    "Previous Versions lists a snapshot only once the file or folder has changed since it was "
    "taken, so straight after installing the list is usually empty.";
constexpr std::string_view kNotBackup =
    "Snapshots are kept on the same drive, so they are not a backup.";

// The figures of a drive that has a good snapshot, one line each.
std::string figureLines(Time now, const Status& st) {
  // Printed without a check, so callers must first make sure LastOK is set. With no snapshots left
  // the second line is dropped, and the space line appears only for a real, bounded limit.
  std::string out = format("Last snapshot:\t%s\n", when(st.LastOK, now));
  if (st.Ours > 1) {
    out += format("Snapshots kept:\t%d, back to %s\n", st.Ours, when(st.Oldest, now));
  } else if (st.Ours == 1) {
    out += "Snapshots kept:\t1\n";
  }
  if (st.Max > 0 && st.Max < kUnboundedSpace) {
    out += format("Space used:\t%s of %s allowed\n", formatGB(st.Used), formatGB(st.Max));
  }
  return out;
}

// What the record tells of a drive beyond its figures, one paragraph each,
// every one after `gap`: a blank line in the report on one drive, nothing
// inside a drive's paragraph.
std::string conditionParagraphs(Time now, const Status& st, std::string_view gap) {
  std::vector<std::string> paragraphs;
  // A failed attempt and a long silence exclude each other here, so a failure that is hours old is
  // shown as a failure only. The checks on clock and space after them are independent and may each
  // add a paragraph.
  if (failedAttempt(st)) {
    paragraphs.push_back(
        format("The last attempt, %s, FAILED:\n%s", when(st.LastAttempt, now), st.LastError));
  } else if (!st.LastAttempt.isZero()) {
    const int64_t idle = now - st.LastAttempt;
    // Exactly three hours is not yet reported. The division below drops the remainder, so 3 h 50
    // min reads "3 hours" and the plural always fits. A last attempt later than `now` gives a
    // negative value and stays silent.
    if (idle > 3 * kHour) {
      paragraphs.push_back(format(
          "No snapshot has been attempted for %d hours. If the computer has been on, the hourly "
          "task is not running.",
          idle / kHour));
    }
  }
  if (recordAhead(now, st)) {
    paragraphs.push_back(
        "Times in this report lie ahead of this computer's clock: the clock was set back, or it "
        "was wrong when they were written. Check the date and time; the next hourly run writes "
        "the record anew.");
  }
  if (spaceCut(st)) {
    paragraphs.push_back(format(
        "The space allowed has been cut to %s since installing set it to %s, so older snapshots "
        "are deleted sooner. Something changed Max Usage under System Protection (Start, type "
        "restore point, Configure). Moving it back up, or installing Sorvane Snapshots again, "
        "restores it.",
        formatGB(st.Max), formatGB(st.SetMax)));
  }
  // The order of this chain matters: the case of all copies lost at once must come before the
  // general one, whose condition holds for it too. A forecast of losses is given only when there
  // is no recent loss to tell of.
  if (recentLoss(now, st) && lostAllAtOnce(st)) {
    paragraphs.push_back(format("%s The run of %s found them gone. %s", lostAllSentence(st.Volume),
                                when(st.LostLast, now), lostAllAdvice()));
  } else if (recentLoss(now, st)) {
    const LossWording w = lossWording(st);
    // Left out when no oldest snapshot is known, since there is no date to name.
    const std::string reach =
        st.Oldest.isZero() ? "" : ": snapshots now reach back only to " + when(st.Oldest, now);
    paragraphs.push_back(
        format("%s has deleted %s that %s still to be kept, the last one %s%s%s.%s", w.who,
               snapshotCount(st.Lost), st.Lost == 1 ? "was" : "were", when(st.LostLast, now),
               w.cause, reach, w.advice));
  } else if (forecastShort(now, st)) {
    paragraphs.push_back(forecastText(st));
  }
  std::string out;
  // Each paragraph closes its own line, so with "\n" as the gap a blank line comes before it, and
  // with an empty gap it follows directly.
  for (const std::string& p : paragraphs) out += std::string(gap) + p + "\n";
  return out;
}

std::string copyLimitSentence(const Status& st) {
  return format(
      "This drive holds %d snapshots and Windows keeps at most 64; it will start deleting the "
      "oldest itself.",
      st.Total);
}

// The lines that hold for every drive, after the drives' paragraphs.
std::string sharedLines(bool firstSnapshot) {
  // The text before it already ends its last line, so this one newline makes a blank line.
  std::string out = "\n" + std::string(kRecover);
  if (firstSnapshot) out += "\n\n" + std::string(kFirstSnapshot);
  out += "\n\n" + std::string(kNotBackup);
  return out;
}

// One drive's paragraph in the report on several, headed by the drive.
std::string driveParagraph(Time now, const WithError<Status>& loaded) {
  // The value is used even when loading failed, because the drive's name is taken from it.
  const Status& st = loaded.value;
  const std::string drive = driveHeading(st);
  if (loaded.error) {
    // The sentence below adds its own full stop, so "Access denied. " is cut to "Access denied"
    // first.
    std::string why = loaded.error->message();
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    return format("Drive %s its status cannot be read: %s.\n", drive, why);
  }
  std::string out;
  if (!st.LastOK.isZero()) {
    out = format("Drive %s a snapshot is taken every hour while the computer is on.\n", drive) +
          figureLines(now, st);
  } else {
    out = format("Drive %s no snapshot has been taken yet.\n", drive);
  }
  out += conditionParagraphs(now, st, "");
  // Starts at 60, a few snapshots before the 64 at which Windows begins deleting.
  if (st.Total > 59) out += copyLimitSentence(st) + "\n";
  return out;
}

// The report on a single drive, as it was before there could be several.
std::string singleDriveText(Time now, const Status& st) {
  const std::string drive = statusDrive(st);
  std::string out;
  if (!st.LastOK.isZero()) {
    out +=
        format("A snapshot of drive %s is taken every hour while the computer is on.\n\n", drive);
    out += figureLines(now, st);
  } else {
    out += format("No snapshot of drive %s has been taken yet.\n", drive);
  }
  out += conditionParagraphs(now, st, "\n");
  out += sharedLines(st.Ours == 1);
  if (st.Total > 59) out += "\n\n" + copyLimitSentence(st);
  return out;
}

}  // namespace

std::string statusText(Time now, const std::vector<WithError<Status>>& drives) {
  // A lone drive whose record failed to load takes the general path, which can print the error.
  if (drives.size() == 1 && !drives.front().error)
    return singleDriveText(now, drives.front().value);
  std::string out;
  bool firstSnapshot = false;
  for (const WithError<Status>& loaded : drives) {
    if (!out.empty()) out += "\n";
    out += driveParagraph(now, loaded);
    // One drive with a single snapshot is enough, and the note on the empty Previous Versions list
    // still appears only once.
    firstSnapshot = firstSnapshot || (!loaded.error && loaded.value.Ours == 1);
  }
  return out + sharedLines(firstSnapshot);
}

// An empty result means the task is registered and nothing needs saying; windowContent relies on
// that to leave the line out.
std::string taskSentence(const Result<bool>& registered) {
  if (!registered) {
    std::string why = registered.error().message();
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    return format("The hourly task could not be checked: %s.", why);
  }
  return *registered ? std::string() : std::string("The hourly task is NOT installed.");
}

WindowContent windowContent(Time now, const std::vector<WithError<Status>>& drives,
                            const Result<bool>& taskRegistered) {
  WindowContent c;
  c.caption = std::string(ProductName) + " " + std::string(ProductVersion);
  // Without the first drive's record the others are not known either.
  const bool unreadable = drives.empty() || drives.front().error;
  c.text = unreadable ? std::string(kUnreadable) : statusText(now, drives);
  // Added to the unreadable message as well, since the state of the task is known independently of
  // the records.
  if (const std::string task = taskSentence(taskRegistered); !task.empty()) {
    c.text += "\n\n" + task;
  }
  // The icon says what check and status -json say.
  const std::vector<HealthReport> health = assessDrives(now, drives, taskRegistered);
  // The order of the test matters: with no drives `unreadable` is already true, so the list of
  // reports is not indexed when it may be empty.
  c.warning = unreadable || health[worstDrive(health)].health != Health::Ok;
  // One icon flag combined with the foreground flag; the values are those the Windows message box
  // takes.
  c.style = (c.warning ? kIconWarning : kIconInformation) | kSetForeground;
  return c;
}

void showWindow() {
  platform::detachConsole();
  // The three arguments may be evaluated in any order, so none may depend on another. The single
  // `now` is passed on to every sentence and to the health check, so the ages in the text and the
  // icon are judged from the same moment.
  const WindowContent c = windowContent(Time::now(), loadDriveStatuses(), hourlyTaskExists());
  platform::messageBox(c.text, c.caption, c.style);
}

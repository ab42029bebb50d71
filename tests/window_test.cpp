// The status report text, its two shared conditions and the message box.
#include "window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/format.h"
#include "local_zone.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "state.h"
#include "test_support.h"

namespace {

using localzone::wall;

// Being 64-bit from the start, the constant can be multiplied and compared with limits up to 2^61
// below without passing through int. The report prints sizes in this unit and calls it GB.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The wording is repeated here in full because whole reports are compared literally. Several tests
// also use its first words, "To get a file back", as the marker for where the paragraphs on a
// drive's condition end.
const std::string kRecover =
    "To get a file back: close the program using it, then right-click the file itself if you "
    "saved over it, or the folder it was in if you deleted it. Choose Properties, then the "
    "Previous Versions tab. Open a version from before the mistake and copy the file out. "
    "From an elevated prompt, \"sorvane-snapshots versions FILE\" lists the file's versions "
    "and \"sorvane-snapshots restore FILE\" brings the last one back beside it.";
// Expected when a drive keeps exactly one snapshot of its own; with 0, 2 or 40 the paragraph is
// left out. It stands between the recovery text and the backup note.
const std::string kFirstSnapshot =
    "Previous Versions lists a snapshot only once the file or folder has changed since it was "
    "taken, so straight after installing the list is usually empty.";
const std::string kNotBackup = "Snapshots are kept on the same drive, so they are not a backup.";

// Builds a time at offset 0, so the instant is the same whatever zone the machine runs in. The
// result of fromCivil is dereferenced without a check, so the arguments must form a real date and
// time.
Time fixed(int64_t y, int mo, int d, int h, int mi, int s = 0) {
  CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s;
  return *Time::fromCivil(c, 0);
}

// A plain substring search. An empty part is found in every text, so a table row that uses an
// empty string to mean "no paragraph" has to be handled before this is called.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- the two conditions ----

TEST(StatusConditions, FailedAttempt) {
  const Time ok = fixed(2024, 3, 6, 14, 0);
  // The rows add up to one rule: there is an error text, an attempt was recorded, and its time
  // differs from the last success. Equality is what clears it, not order, so an attempt earlier
  // than the last success still counts as failed, and so does one later by a single unit of Time.
  struct Case {
    Time attempt, lastOK;
    std::string error;
    bool want;
  } cases[] = {
      {ok, ok, "prune: access denied", false},  // made its snapshot, failed in pruning
      {ok.add(kSecond), ok, "boom", true},
      {ok.add(1), ok, "boom", true},
      {ok.add(kSecond), ok, "", false},
      {ok, Time(), "boom", true},  // never succeeded
      {Time(), Time(), "boom", false},
      // A last good snapshot ahead of the attempt: the clock was set back.
      {ok.add(-kSecond), ok, "boom", true},
      {ok, ok.add(23 * kHour), "boom", true},
  };
  for (const auto& c : cases) {
    Status st;
    st.LastAttempt = c.attempt;
    st.LastOK = c.lastOK;
    st.LastError = c.error;
    EXPECT_EQ(failedAttempt(st), c.want) << c.attempt.rfc3339() << " " << c.error;
  }
}

TEST(StatusConditions, SpaceCut) {
  // The condition holds when max is below setMax * 9 / 10 in integer arithmetic. For 10 GiB the
  // limit is exactly 9 GiB, so 9 GiB passes and one byte less does not. A zero on either side
  // means the figure is not known and gives false.
  struct Case {
    uint64_t setMax, max;
    bool want;
  } cases[] = {
      {10 * kGiB, 9 * kGiB, false},  // exactly nine tenths
      {10 * kGiB, 9 * kGiB - 1, true},
      {10 * kGiB, 1, true},
      {0, 1, false},
      {10 * kGiB, 0, false},
      {19, 17, false},  // 19 * 9 / 10 = 17, rounded down
      {19, 16, true},
      // The product wraps in 64 bits: 2^61 * 9 leaves 2^61, a tenth of which is below 2^60.
      {uint64_t{1} << 61, uint64_t{1} << 60, false},
  };
  for (const auto& c : cases) {
    Status st;
    st.SetMax = c.setMax;
    st.Max = c.max;
    EXPECT_EQ(spaceCut(st), c.want) << c.setMax << " " << c.max;
  }
}

// ---- statusText: pieces that do not depend on the local zone ----

TEST(StatusText, NothingSet) {
  // The second argument is a list with one entry per drive, each a status paired with an optional
  // error; the inner empty braces mean no error. An empty status has no volume, and the report
  // then speaks of drive C:.
  EXPECT_EQ(statusText(fixed(2024, 3, 6, 14, 20), {{Status{}, {}}}),
            "No snapshot of drive C: has been taken yet.\n\n" + kRecover + "\n\n" + kNotBackup);
}

TEST(StatusText, DriveName) {
  // Trailing backslashes are dropped from the volume, however many there are, and a name with
  // nothing left becomes C:. So E: with three backslashes gives E:, two backslashes alone give C:,
  // and F: without any stays as it is.
  struct Case {
    const char* volume;
    const char* drive;
  } cases[] = {{"D:\\", "D:"}, {"", "C:"}, {"E:\\\\\\", "E:"}, {"\\\\", "C:"}, {"F:", "F:"}};
  for (const auto& c : cases) {
    Status st;
    st.Volume = c.volume;
    std::string text = statusText(fixed(2024, 3, 6, 14, 20), {{st, {}}});
    EXPECT_TRUE(text.starts_with(std::string("No snapshot of drive ") + c.drive + " has been"))
        << text;
    // A last success is what switches the opening from "No snapshot" to the hourly sentence. The
    // same status is used again so that the drive name is checked in both openings.
    st.LastOK = fixed(2024, 3, 6, 14, 0);
    text = statusText(fixed(2024, 3, 6, 14, 20), {{st, {}}});
    EXPECT_TRUE(
        text.starts_with(std::string("A snapshot of drive ") + c.drive +
                         " is taken every hour while the computer is on.\n\nLast snapshot:\t"))
        << text;
  }
}

TEST(StatusText, KeptAndSpaceLines) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  Status st;
  st.LastOK = fixed(2024, 3, 6, 14, 0);
  st.Oldest = fixed(2024, 3, 4, 9, 0);
  // Ours decides the kept line: none for 0 or below, a bare 1, and "N, back to" a time from 2 on.
  // Max decides the space line: 0 and 2^60 or more leave it out, while 2^60 - 1 still shows it.
  // The two are independent, as the row with 2 snapshots and no space line shows.
  struct Case {
    int64_t ours;
    uint64_t max;
    bool kept1, keptMany, space, firstParagraph;
  } cases[] = {
      {0, 0, false, false, false, false},
      {-1, 0, false, false, false, false},
      {1, 5 * kGiB, true, false, true, true},
      {2, uint64_t{1} << 60, false, true, false, false},
      {40, (uint64_t{1} << 60) - 1, false, true, true, false},
  };
  for (const auto& c : cases) {
    st.Ours = c.ours;
    st.Max = c.max;
    st.Used = kGiB / 2;
    std::string text = statusText(now, {{st, {}}});
    EXPECT_EQ(contains(text, "\nSnapshots kept:\t1\n"), c.kept1) << text;
    EXPECT_EQ(contains(text, "\nSnapshots kept:\t" + std::to_string(c.ours) + ", back to "),
              c.keptMany)
        << text;
    // The search stops before the allowed amount because that differs from row to row; the amount
    // at the upper limit is checked after the loop.
    EXPECT_EQ(contains(text, "\nSpace used:\t0.5 GB of "), c.space) << text;
    // The three paragraphs are searched for as one string, so this checks their order and that
    // nothing stands between them, not just that each is present.
    EXPECT_EQ(contains(text, kRecover + "\n\n" + kFirstSnapshot + "\n\n" + kNotBackup),
              c.firstParagraph)
        << text;
  }
  // One byte below the cut-off, divided by 2^30, is just under 1073741824 and rounds to
  // 1073741824.0 at one decimal. The largest limit that is still shown therefore prints in full.
  st.Max = (uint64_t{1} << 60) - 1;
  EXPECT_TRUE(
      contains(statusText(now, {{st, {}}}), "\nSpace used:\t0.5 GB of 1073741824.0 GB allowed\n"));
}

TEST(StatusText, SpaceLineNeedsASuccessfulSnapshot) {
  Status st;
  // Both figures would give their lines if LastOK were set. Leaving it unset shows that the block
  // under "Last snapshot" hangs on a successful run and not on the figures themselves.
  st.Max = 5 * kGiB;
  st.Ours = 1;
  std::string text = statusText(fixed(2024, 3, 6, 14, 20), {{st, {}}});
  EXPECT_FALSE(contains(text, "Space used"));
  EXPECT_FALSE(contains(text, "Snapshots kept"));
  EXPECT_TRUE(contains(text, kFirstSnapshot));  // depends on Ours alone
}

TEST(StatusText, NoRecentAttempt) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  // The limit is strict: exactly 3 hours is still quiet and one second more speaks. Hours are cut,
  // not rounded, so 49 hours 59 minutes reads as 49. A negative age puts the attempt in the
  // future, which does not count as idle.
  struct Case {
    int64_t ago;
    std::string want;  // empty: no paragraph
  } cases[] = {
      {3 * kHour, ""},
      {3 * kHour + kSecond, "3"},
      {49 * kHour + 59 * kMinute, "49"},
      {-5 * kHour, ""},  // clock set back
  };
  for (const auto& c : cases) {
    Status st;
    st.LastAttempt = now.add(-c.ago);
    // Equal times keep failedAttempt false. A failed attempt would put its own paragraph in place
    // of the one tested here.
    st.LastOK = st.LastAttempt;
    std::string text = statusText(now, {{st, {}}});
    // The string runs on into the recovery text, which pins the paragraph as the last one before
    // it. For rows with an empty want it is built but not used.
    const std::string paragraph = "\n\nNo snapshot has been attempted for " + c.want +
                                  " hours. If the computer has been on, the hourly task is not "
                                  "running.\n\nTo get a file back";
    if (c.want.empty()) {
      EXPECT_FALSE(contains(text, "has been attempted")) << text;
    } else {
      EXPECT_TRUE(contains(text, paragraph)) << text;
    }
  }
}

TEST(StatusText, FailureParagraphSuppressesIdleParagraph) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  Status st;
  st.LastOK = now.add(-50 * kHour);
  // Forty hours is far beyond the 3-hour limit, so the idle paragraph would be due on age alone.
  // It is the failure, later than the last success and with an error text, that takes its place.
  st.LastAttempt = now.add(-40 * kHour);
  // The line break inside the error must come through unchanged, since the report prints the error
  // as it was recorded.
  st.LastError = "open WMI: access denied\nsecond line";
  std::string text = statusText(now, {{st, {}}});
  EXPECT_TRUE(contains(text, "\n\nThe last attempt, ")) << text;
  EXPECT_TRUE(
      contains(text, ", FAILED:\nopen WMI: access denied\nsecond line\n\nTo get a file back"))
      << text;
  EXPECT_FALSE(contains(text, "has been attempted"));

  // LastError is still set, but with equal times it no longer counts as a failed attempt. The idle
  // paragraph comes back and counts from the attempt, now 50 hours old.
  st.LastAttempt = st.LastOK;  // the snapshot was made; only pruning failed
  text = statusText(now, {{st, {}}});
  EXPECT_FALSE(contains(text, "FAILED"));
  EXPECT_TRUE(contains(text, "No snapshot has been attempted for 50 hours."));
}

// Each of the record's times more than a minute ahead of the clock gets the
// paragraph, which stands before the space-cut paragraph.
TEST(StatusText, RecordAheadOfTheClock) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  // The expected string ends with the opening of the space-cut paragraph, so a match proves the
  // order of the two as well. That works because each status below is given a cut limit.
  const std::string kAhead =
      "\n\nTimes in this report lie ahead of this computer's clock: the clock was set back, or it "
      "was wrong when they were written. Check the date and time; the next hourly run writes the "
      "record anew.\n\nThe space allowed has been cut";
  // Pointers to members let the same three offsets run against each of the five times, 15
  // combinations in all. A new time in the record that should be checked against the clock needs
  // an entry here.
  Time Status::*const fields[] = {&Status::LastAttempt, &Status::LastOK, &Status::Oldest,
                                  &Status::LostLast, &Status::LostAll};
  struct Case {
    // One minute of tolerance is allowed and belongs to the quiet side: 60 seconds ahead gives
    // false, 61 seconds true. A time in the past is no reason for the paragraph.
    int64_t ahead;
    bool want;
  } cases[] = {{kMinute + kSecond, true}, {kMinute, false}, {-kDay, false}};
  for (Time Status::*field : fields) {
    for (const auto& c : cases) {
      Status st;
      // Both times start in the recent past and one field is then overwritten, so only that field
      // can be ahead of the clock.
      st.LastOK = st.LastAttempt = now.add(-20 * kMinute);
      st.SetMax = 10 * kGiB;
      st.Max = kGiB;
      st.*field = now.add(c.ahead);
      EXPECT_EQ(recordAhead(now, st), c.want) << c.ahead;
      EXPECT_EQ(contains(statusText(now, {{st, {}}}), kAhead), c.want)
          << statusText(now, {{st, {}}});
    }
  }
}

TEST(StatusText, CutAndCountParagraphs) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  Status st;
  st.SetMax = 10 * kGiB;
  // One byte under nine tenths of 10 GiB is the smallest cut that counts. It still prints as 9.0
  // GB, because the report rounds to one decimal.
  st.Max = 9 * kGiB - 1;
  // The count paragraph starts at 60 copies, four before the limit of 64, and closes the report
  // after the backup note. The second half of the test uses 59 to show the other side of that
  // boundary.
  st.Total = 60;
  std::string text = statusText(now, {{st, {}}});
  EXPECT_TRUE(contains(
      text,
      std::string(
          "\n\nThe space allowed has been cut to 9.0 GB since installing set it to 10.0 GB, so "
          "older snapshots are deleted sooner. Something changed Max Usage under System "
          "Protection (Start, type restore point, Configure). Moving it back up, or installing "
          "Sorvane Snapshots again, restores it.\n\nTo get a file back")))
      << text;
  EXPECT_TRUE(text.ends_with(kNotBackup +
                             "\n\nThis drive holds 60 snapshots and Windows keeps at most 64; it "
                             "will start deleting the oldest itself."))
      << text;

  st.Max = 9 * kGiB;
  st.Total = 59;
  text = statusText(now, {{st, {}}});
  EXPECT_FALSE(contains(text, "has been cut"));
  EXPECT_TRUE(text.ends_with(kNotBackup));
  EXPECT_FALSE(text.ends_with("\n"));
}

// The paragraph on snapshots Windows deleted while they were still to be
// kept: after the space-cut paragraph, for 7 days after the last loss, with
// the cause only where the figures show it.
TEST(StatusText, LostParagraph) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  // Ends with a single line break, unlike the other expected paragraphs. The comparison below adds
  // the second one, so that the same expression works with and without a cut.
  const std::string kCut =
      "\n\nThe space allowed has been cut to 10.0 GB since installing set it to 20.0 GB, so "
      "older snapshots are deleted sooner. Something changed Max Usage under System Protection "
      "(Start, type restore point, Configure). Moving it back up, or installing Sorvane Snapshots "
      "again, restores it.\n";
  const std::string kMoreSpace =
      " Allow more space (Max Usage under System Protection, or maxspace in settings.txt and "
      "install again), or keep fewer days.";
  const std::string kFewer =
      " Keep fewer hours or days (install again with -keep-hours or -keep-days): the drive's "
      "other shadow copies count towards the 64 as well.";
  const std::string kUnknown =
      " Windows deletes them itself when the drive runs low on free space, and Disk Cleanup or "
      "another tool can delete them: the System log in Event Viewer may tell which (events from "
      "the source volsnap).";
  const Time oldest = now.add(-3 * kDay);
  // This clause is expected only when the record has an oldest snapshot; without one the sentence
  // ends after the time of the last loss.
  const std::string reach = ": snapshots now reach back only to " + when(oldest, now);
  // Two causes are recognised. Space counts as full from nine tenths used: 9 GiB of 10 does, one
  // byte less does not, and a limit of 0 never does here. The count is a cause at 64 copies but
  // not at 63. With a known cause the text says "Windows has deleted", otherwise "Windows or
  // someone else has deleted", and each cause brings its own advice. A loss exactly 7 days old
  // still shows; one second older does not.
  struct Case {
    const char* name;
    int64_t lost, ago;
    uint64_t used, max, setMax;
    int64_t total;
    bool oldestSet;
    std::string paragraph;  // empty: none
  } cases[] = {
      {"space full", 5, 2 * kHour, 9 * kGiB, 10 * kGiB, 10 * kGiB, 40, true,
       "Windows has deleted 5 snapshots that were still to be kept, the last one " +
           when(now.add(-2 * kHour), now) + ", because the space allowed (10.0 GB) was full" +
           reach + "." + kMoreSpace},
      {"space full after a cut", 5, 2 * kHour, 10 * kGiB, 10 * kGiB, 20 * kGiB, 40, true,
       "Windows has deleted 5 snapshots that were still to be kept, the last one " +
           when(now.add(-2 * kHour), now) + ", because the space allowed (10.0 GB) was full" +
           reach + "." + kMoreSpace},
      {"64 copies", 2, kDay, kGiB, 10 * kGiB, 10 * kGiB, 64, true,
       "Windows has deleted 2 snapshots that were still to be kept, the last one " +
           when(now.add(-kDay), now) +
           ", because the drive holds 64 snapshots and Windows keeps at most 64" + reach + "." +
           kFewer},
      {"both", 2, kDay, 10 * kGiB, 10 * kGiB, 10 * kGiB, 64, true,
       "Windows has deleted 2 snapshots that were still to be kept, the last one " +
           when(now.add(-kDay), now) +
           ", because the space allowed (10.0 GB) was full, and the drive holds 64 snapshots and "
           "Windows keeps at most 64" +
           reach + "." + kMoreSpace + kFewer},
      {"cause unknown", 1, 7 * kDay, 9 * kGiB - 1, 10 * kGiB, 10 * kGiB, 63, true,
       "Windows or someone else has deleted 1 snapshot that was still to be kept, the last one " +
           when(now.add(-7 * kDay), now) + reach + "." + kUnknown},
      {"no snapshot listed", 3, kHour, 0, 0, 0, 0, false,
       "Windows or someone else has deleted 3 snapshots that were still to be kept, the last one " +
           when(now.add(-kHour), now) + "." + kUnknown},
      {"older than 7 days", 5, 7 * kDay + kSecond, 10 * kGiB, 10 * kGiB, 10 * kGiB, 40, true, ""},
      {"older than 7 days after a cut", 5, 8 * kDay, 10 * kGiB, 10 * kGiB, 20 * kGiB, 40, true, ""},
      {"nothing lost", 0, kHour, 10 * kGiB, 10 * kGiB, 10 * kGiB, 40, true, ""},
  };
  for (const auto& c : cases) {
    Status st;
    // A recent run without an error keeps the failure, idle and clock paragraphs out, so the loss
    // paragraph can be expected directly after the space line or the cut paragraph.
    st.LastOK = st.LastAttempt = now.add(-20 * kMinute);
    st.Ours = 30;
    st.Oldest = c.oldestSet ? oldest : Time();
    st.Used = c.used;
    st.Max = c.max;
    st.SetMax = c.setMax;
    st.Total = c.total;
    st.Lost = c.lost;
    st.LostLast = now.add(-c.ago);
    const std::string text = statusText(now, {{st, {}}});
    // With a cut, the paragraph ends in one line break; without one, a bare line break stands for
    // the end of the line before. Adding one more gives the blank line in both cases.
    const std::string cut = spaceCut(st) ? kCut : "\n";
    if (c.paragraph.empty()) {
      EXPECT_FALSE(contains(text, "still to be kept")) << c.name << "\n" << text;
      // Checks more than absence: the recovery text must follow directly, so no other paragraph
      // has slipped in. For the old loss after a cut, the cut paragraph must still be there.
      EXPECT_TRUE(contains(text, cut + "\nTo get a file back")) << c.name << "\n" << text;
    } else {
      EXPECT_TRUE(contains(text, cut + "\n" + c.paragraph + "\n\nTo get a file back"))
          << c.name << "\n"
          << text;
    }
  }
}

// The forecast: shown only below 0.8 of the reach the settings ask for, and
// only while no loss paragraph shows; in days or in hours as the settings
// keep. Every copy of the drive gone at once names that cause, not the space.
TEST(StatusText, ForecastAndEverythingAtOnceParagraphs) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  // The %s takes the forecast reach. The 14 days come from the 336 hours wanted and the 6 days
  // from ReachSince, which the loop sets 6 days before the last success.
  const std::string kForecast14 =
      "At the rate this drive has changed over the last 6 days, the space allowed (12.0 GB) "
      "holds about %s of snapshots, fewer than the 14 days kept: Windows will delete the oldest "
      "before this program would. Allow more space (Max Usage under System Protection, or "
      "maxspace in settings.txt and install again), or keep fewer days.";
  const std::string kAllAtOnce =
      "All snapshots of drive C: were deleted at once, together with every other shadow copy of "
      "the drive. The run of " +
      when(now.add(-kHour), now) +
      " found them gone. Look first in the System log in Event Viewer, for events from the "
      "source volsnap: Windows drops all copies itself when their storage cannot grow in time. "
      "Other usual causes are an administrator deleting them (vssadmin, wmic or PowerShell), Disk "
      "Cleanup, System Protection turned off, or a Windows feature update. If none of these "
      "happened here, have this computer checked: malicious programs delete shadow copies before "
      "they encrypt files.";
  // The limit for 336 hours is 0.8 * 336 = 268.8. A reach of 268.7 is below it and reads as 11
  // days (268.7 / 24 = 11.2), 216 reads as 9 days, and 268.8 itself is enough. For 36 hours wanted
  // the limit is 28.8, so 20 is short and both figures stay in hours. A reach of 0 means there is
  // no forecast.
  struct Case {
    const char* name;
    double reach;
    int64_t wanted;
    int64_t lost;
    bool allAtOnce;
    std::string paragraph;  // empty: none of these
  } cases[] = {
      {"short", 216, 336, 0, false, format(kForecast14, "9 days")},
      {"just under 0.8", 268.7, 336, 0, false, format(kForecast14, "11 days")},
      {"exactly 0.8", 268.8, 336, 0, false, ""},
      {"enough", 400, 336, 0, false, ""},
      {"no forecast", 0, 336, 0, false, ""},
      {"in hours", 20, 36, 0, false,
       "At the rate this drive has changed over the last 6 days, the space allowed (12.0 GB) "
       "holds about 20 hours of snapshots, fewer than the 36 hours kept: Windows will delete the "
       "oldest before this program would. Allow more space (Max Usage under System Protection, "
       "or maxspace in settings.txt and install again), or keep fewer hours."},
      {"a loss paragraph shows instead", 216, 336, 2, false,
       "Windows or someone else has deleted 2 snapshots"},
      {"everything at once", 0, 336, 3, true, kAllAtOnce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    st.LastOK = st.LastAttempt = now.add(-20 * kMinute);
    st.Volume = "C:\\";
    st.Ours = 30;
    st.Used = 2 * kGiB;
    st.Max = 12 * kGiB;
    st.ReachHours = c.reach;
    st.ReachWantedHours = c.wanted;
    st.ReachSince = st.LastOK.add(-6 * kDay);
    st.Lost = c.lost;
    st.LostLast = now.add(-kHour);
    // LostAll is what turns the ordinary loss paragraph into the one naming every copy at once. It
    // is set to the same time as LostLast, which is the run the text refers to.
    if (c.allAtOnce) st.LostAll = st.LostLast;
    const std::string text = statusText(now, {{st, {}}});
    EXPECT_EQ(contains(text, "At the rate"), c.lost == 0 && !c.paragraph.empty()) << text;
    if (c.paragraph.empty()) {
      // SetMax is left unset, so no cut paragraph can come between; the space line is followed
      // directly by the recovery text.
      EXPECT_TRUE(contains(text, "GB allowed\n\nTo get a file back")) << text;
    } else {
      EXPECT_TRUE(contains(text, "GB allowed\n\n" + c.paragraph)) << text;
    }
    // forecastShort has to agree with the text, including where a loss suppresses the forecast.
    // The icon test further down expects a short forecast to warn, so box and report would
    // otherwise contradict each other.
    EXPECT_EQ(forecastShort(now, st), c.lost == 0 && !c.paragraph.empty());
  }
}

// ---- several drives ----

const std::string kGuidVolume = "\\\\?\\Volume{3f1c8d52-5a2b-4c7e-9d10-2b3c4d5e6f70}\\";

// One paragraph per drive, headed by it; a drive without a letter named by
// its GUID path; the lines that hold for all drives once, after them.
TEST(SeveralDrives, WholeReport) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  const Status c = testsupport::twoDrives(now, 20 * kMinute, 40, 2 * kDay, kGiB / 2).c;
  Status d;
  d.Volume = "D:\\";
  // The last success is an hour older than the last attempt, which together with the error makes a
  // failed attempt. The 80 minutes are still within the 3-hour limit.
  d.LastOK = now.add(-80 * kMinute);
  d.LastAttempt = now.add(-20 * kMinute);
  d.LastError = "create: boom";
  // One snapshot on this drive is enough to bring the first-snapshot paragraph into the shared
  // part, although drive C: keeps 40. Max stays 0, so this drive has no space line.
  d.Ours = 1;
  d.Total = 61;
  WithError<Status> unreadable;
  // Although the record could not be read, the value still carries the volume's identity, because
  // the report needs it to say which drive the error belongs to.
  unreadable.value.VolumeID = kGuidVolume;
  unreadable.error =
      Error("open status-{3f1c8d52-5a2b-4c7e-9d10-2b3c4d5e6f70}.txt: Access is denied.");
  // Compared as a whole to fix the layout: within a drive's block single line breaks separate the
  // facts, blank lines separate the drives, and the shared texts follow once. The count of 61
  // copies, which closes the report on a single drive, moves into the block of its drive.
  EXPECT_EQ(
      statusText(now, {{c, {}}, {d, {}}, unreadable}),
      "Drive C: a snapshot is taken every hour while the computer is on.\n"
      "Last snapshot:\t" +
          when(c.LastOK, now) + "\n" + "Snapshots kept:\t40, back to " + when(c.Oldest, now) +
          "\n" +
          "Space used:\t0.5 GB of 12.0 GB allowed\n\n"
          "Drive D: a snapshot is taken every hour while the computer is on.\n"
          "Last snapshot:\t" +
          when(d.LastOK, now) + "\n" +
          "Snapshots kept:\t1\n"
          "The last attempt, " +
          when(d.LastAttempt, now) +
          ", FAILED:\ncreate: boom\n"
          "This drive holds 61 snapshots and Windows keeps at most 64; it will start deleting "
          "the oldest itself.\n\n"
          "Drive " +
          kGuidVolume +
          ": its status cannot be read: open "
          "status-{3f1c8d52-5a2b-4c7e-9d10-2b3c4d5e6f70}.txt: Access is denied.\n\n" +
          kRecover + "\n\n" + kFirstSnapshot + "\n\n" + kNotBackup);

  // Without a success the heading changes and the lines on kept snapshots and space go, so the
  // failure follows directly. With 3 and 40 snapshots no drive keeps exactly one, and the
  // first-snapshot paragraph goes too.
  d.LastOK = Time();
  d.Ours = 3;
  const std::string text = statusText(now, {{c, {}}, {d, {}}});
  EXPECT_TRUE(contains(text, "\n\nDrive D: no snapshot has been taken yet.\nThe last attempt, "))
      << text;
  EXPECT_FALSE(contains(text, kFirstSnapshot)) << text;
}

// Whatever the report on one drive tells of it, the report on several tells
// inside that drive's paragraph.
TEST(SeveralDrives, EachConditionInItsDrivesParagraph) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  const auto [c, d] = testsupport::twoDrives(now, 20 * kMinute, 30, 3 * kDay, 2 * kGiB);

  // Each variant copies the healthy drive D: and changes just what one condition needs, so a
  // failing row points to that condition. A new paragraph in the report on one drive should get a
  // variant here as well.
  Status failed = d;
  failed.LastAttempt = now.add(-10 * kMinute);
  failed.LastError = "boom";
  Status stale = d;
  stale.LastOK = stale.LastAttempt = now.add(-72 * kHour);
  Status ahead = d;
  ahead.LastOK = ahead.LastAttempt = now.add(2 * kHour);
  Status cut = d;
  // The limit was set to 12 GiB, nine tenths of which is 10.8, so 6 GiB counts as cut.
  cut.Max = 6 * kGiB;
  Status lost = d;
  lost.Lost = 4;
  lost.LostLast = now.add(-kDay);
  Status wiped = lost;
  wiped.LostAll = wiped.LostLast;
  Status shortReach = d;
  shortReach.ReachHours = 100;
  shortReach.ReachWantedHours = 336;
  shortReach.ReachSince = now.add(-6 * kDay);
  Status crowded = d;
  crowded.Total = 61;
  struct Case {
    const char* name;
    Status st;
    std::string told;
  } cases[] = {
      {"failed", failed, ", FAILED:\nboom"},
      {"stale", stale, "No snapshot has been attempted for 72 hours."},
      {"ahead of the clock", ahead, "Times in this report lie ahead of this computer's clock"},
      {"cut", cut, "The space allowed has been cut to 6.0 GB since installing set it to 12.0 GB"},
      {"lost", lost, "Windows or someone else has deleted 4 snapshots that were still to be kept"},
      {"all at once", wiped, "All snapshots of drive D: were deleted at once"},
      {"forecast", shortReach, "At the rate this drive has changed over the last 6 days"},
      {"crowded", crowded, "This drive holds 61 snapshots and Windows keeps at most 64"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The sentence is first looked for in the report on this drive alone. That keeps the expected
    // wording honest before its place among several drives is checked.
    EXPECT_TRUE(contains(statusText(now, {{k.st, {}}}), k.told));
    const std::string text = statusText(now, {{c, {}}, {k.st, {}}});
    const size_t from = text.find("\n\nDrive D: ");
    const size_t to = text.find("\n\nTo get a file back");
    // These two must stop the test. With npos the arithmetic below would wrap to a small position,
    // and the comparison of drive C:'s part would compare two empty strings and pass.
    ASSERT_NE(from, std::string::npos) << text;
    ASSERT_NE(to, std::string::npos) << text;
    // The two characters skipped are the blank line before the heading. The slice runs from "Drive
    // D:" to just before the blank line ahead of the recovery text.
    const std::string paragraph = text.substr(from + 2, to - from - 2);
    EXPECT_TRUE(contains(paragraph, k.told)) << paragraph;
    // A blank line inside would split the block and make its second half look like text that holds
    // for all drives.
    EXPECT_FALSE(contains(paragraph, "\n\n")) << paragraph;
    // Drive C:'s paragraph tells of drive C: alone.
    EXPECT_EQ(text.substr(0, from + 1), statusText(now, {{c, {}}, {d, {}}}).substr(0, from + 1));
    EXPECT_TRUE(text.ends_with(kRecover + "\n\n" + kNotBackup)) << text;
  }
}

// ---- when and the whole report in the local zone ----

TEST(LocalZoneWhen, Table) {
  REQUIRE_KNOWN_ZONE();
  const Time now = wall(2024, 3, 1, 10, 0);  // a Friday
  // Calendar days decide, not elapsed hours: 23:59 the evening before is "yesterday" though only
  // about ten hours back, and a later hour of the same day is still "today". Two days back and
  // tomorrow both get weekday and date. The year is not printed, so the same date a year earlier
  // reads "Wed 3/1". Midnight and noon hours print as 12.
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {wall(2024, 3, 1, 0, 5), "today 12:05 AM"},
      {wall(2024, 3, 1, 12, 30), "today 12:30 PM"},
      {wall(2024, 3, 1, 23, 59), "today 11:59 PM"},
      {wall(2024, 2, 29, 23, 59), "yesterday 11:59 PM"},
      {wall(2024, 2, 29, 0, 0), "yesterday 12:00 AM"},
      {wall(2024, 2, 28, 9, 0), "Wed 2/28 9:00 AM"},
      {wall(2023, 3, 1, 9, 7), "Wed 3/1 9:07 AM"},
      {wall(2024, 3, 2, 13, 0), "Sat 3/2 1:00 PM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(when(c.t, now), c.want);
    // Whatever offsets the two times carry, the local zone decides.
    EXPECT_EQ(when(c.t.at(-36000), now.at(50400)), c.want);
  }
  // Yesterday must also be found across a change of month and year, where comparing day numbers
  // alone would fail.
  EXPECT_EQ(when(wall(2023, 12, 31, 22, 0), wall(2024, 1, 1, 8, 0)), "yesterday 10:00 PM");
}

TEST(LocalZoneWhen, DateFollowsTheLocalZone) {
  REQUIRE_KNOWN_ZONE();
  const Time t = fixed(2024, 2, 29, 23, 30);  // UTC
  const Time now = fixed(2024, 3, 1, 9, 0);
  const char* want = "";
  // 23:30 UTC is 00:30 the next day in Berlin, at +1 in winter, and 05:00 in Kolkata, at +5:30.
  // For both, the time falls on the same local day as now; the remaining case keeps the UTC
  // reading and so the day before.
  switch (localzone::current()) {
    case localzone::Zone::Berlin:
      want = "today 12:30 AM";
      break;
    case localzone::Zone::Kolkata:
      want = "today 5:00 AM";
      break;
    default:
      want = "yesterday 11:30 PM";
      break;
  }
  EXPECT_EQ(when(t, now), want);
}

TEST(LocalZoneStatusText, HealthyDrive) {
  REQUIRE_KNOWN_ZONE();
  Status st;
  st.LastAttempt = wall(2024, 3, 6, 14, 0);
  st.LastOK = st.LastAttempt;
  st.Ours = 40;
  st.Total = 40;
  st.Oldest = wall(2024, 3, 4, 9, 0);
  st.Used = 3435973837;  // 3.2 GB
  st.Max = 13421772800;  // 12.5 GB
  // A limit equal to the one set at installation rules out the cut paragraph. Comparing the full
  // text then shows that a healthy drive gets no condition paragraph at all.
  st.SetMax = st.Max;
  st.Volume = "C:\\";
  EXPECT_EQ(statusText(wall(2024, 3, 6, 14, 20), {{st, {}}}),
            "A snapshot of drive C: is taken every hour while the computer is on.\n\n"
            "Last snapshot:\ttoday 2:00 PM\n"
            "Snapshots kept:\t40, back to Mon 3/4 9:00 AM\n"
            "Space used:\t3.2 GB of 12.5 GB allowed\n\n" +
                kRecover + "\n\n" + kNotBackup);
}

TEST(LocalZoneStatusText, FirstRunFailed) {
  REQUIRE_KNOWN_ZONE();
  Status st;
  // LastOK stays unset, so the error belongs to a drive that never succeeded. The report opens
  // with "No snapshot" and then gives the failure, with neither kept nor space line.
  st.LastAttempt = wall(2024, 3, 6, 15, 0);
  st.LastError = "Win32_ShadowCopy.Create returned 6 (not enough storage)";
  st.Volume = "D:\\";
  EXPECT_EQ(statusText(wall(2024, 3, 6, 15, 10), {{st, {}}}),
            "No snapshot of drive D: has been taken yet.\n\n"
            "The last attempt, today 3:00 PM, FAILED:\n"
            "Win32_ShadowCopy.Create returned 6 (not enough storage)\n\n" +
                kRecover + "\n\n" + kNotBackup);
}

// ---- the message box ----

TEST(WindowContent, UnreadableStatus) {
  WithError<Status> loaded;
  loaded.error = Error("open status.txt: no such file", Error::Cause::NotExist);
  // The last argument is the answer on the hourly task; true adds no sentence, so the text is that
  // of the unreadable record alone.
  WindowContent c = windowContent(fixed(2024, 3, 6, 14, 20), {loaded}, true);
  EXPECT_EQ(c.text,
            "Sorvane Snapshots has not taken a snapshot yet, or its status cannot be read.\n\n"
            "Reinstalling it will take the first snapshot.");
  // The caption is compared literally with its version number here and in later tests, so a new
  // version number means changing those strings too.
  EXPECT_EQ(c.caption, "Sorvane Snapshots 0.2.0");
  EXPECT_TRUE(c.warning);
  EXPECT_EQ(c.style, 0x10030u);
}

TEST(WindowContent, IconFollowsTheConditions) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  // The baseline sits on the quiet side of the limits: 9 GiB of 10 is exactly nine tenths, which
  // is not yet a cut, and the attempt equals the last success. Each variant below then moves one
  // condition across.
  Status healthy;
  healthy.LastOK = now.add(-20 * kMinute);
  healthy.LastAttempt = healthy.LastOK;
  healthy.Ours = 3;
  healthy.SetMax = 10 * kGiB;
  healthy.Max = 9 * kGiB;

  Status failed = healthy;
  failed.LastAttempt = now.add(-10 * kMinute);
  failed.LastError = "boom";
  Status cut = healthy;
  cut.Max = 9 * kGiB - 1;
  Status stale = healthy;  // days without an attempt, but nothing failed
  stale.LastOK = stale.LastAttempt = now.add(-72 * kHour);
  Status crowded = healthy;
  crowded.Total = 63;
  Status lost = healthy;  // snapshots lost early, 7 days ago or longer
  lost.Lost = 4;
  // Exactly 7 days is the last moment at which a loss warns; the next variant is one second older
  // and gives the information icon.
  lost.LostLast = now.add(-7 * kDay);
  Status lostLongAgo = lost;
  lostLongAgo.LostLast = now.add(-7 * kDay - kSecond);
  Status ahead = healthy;  // the clock set back
  ahead.LastOK = ahead.LastAttempt = now.add(2 * kHour);
  Status shortForecast = healthy;
  shortForecast.ReachHours = 100;
  shortForecast.ReachWantedHours = 336;
  shortForecast.ReachSince = now.add(-6 * kDay);

  struct Case {
    const char* name;
    Status st;
    bool warning;
  } cases[] = {
      {"healthy", healthy, false},
      {"failed", failed, true},
      {"cut", cut, true},
      // The icon follows the machine's health, as check does: a snapshot
      // overdue, and a drive near Windows' 64 copies, warn too.
      {"stale", stale, true},
      {"crowded", crowded, true},
      {"lost", lost, true},
      {"lost long ago", lostLongAgo, false},
      {"forecast short", shortForecast, true},
      {"ahead of the clock", ahead, true},
  };
  for (const auto& c : cases) {
    WithError<Status> loaded;
    loaded.value = c.st;
    WindowContent w = windowContent(now, {loaded}, true);
    // With the task registered, the box shows the report unchanged. Only the icon carries a
    // judgement of its own, so text and warning are checked separately.
    EXPECT_EQ(w.text, statusText(now, {{c.st, {}}})) << c.name;
    EXPECT_EQ(w.caption, "Sorvane Snapshots 0.2.0") << c.name;
    EXPECT_EQ(w.warning, c.warning) << c.name;
    EXPECT_EQ(w.style, c.warning ? 0x10030u : 0x10040u) << c.name;
  }
  EXPECT_TRUE(
      contains(windowContent(now, {{stale, {}}}, true).text, "has been attempted for 72 hours"));
}

// Any drive that is not healthy warns; without the first drive's record the
// others are not known, and the box says so as it always has.
TEST(WindowContent, SeveralDrives) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  Status healthy;
  healthy.LastOK = healthy.LastAttempt = now.add(-20 * kMinute);
  healthy.Ours = 3;
  healthy.Volume = "C:\\";
  Status d = healthy;
  d.Volume = "D:\\";
  Status failed = d;
  failed.LastAttempt = now.add(-10 * kMinute);
  failed.LastError = "boom";
  // No LastError and no failed attempt are involved: that the record cannot be read is itself
  // enough to warn, even beside a healthy first drive.
  WithError<Status> unreadable;
  unreadable.value.VolumeID = kGuidVolume;
  unreadable.error = Error("open: Access is denied.");
  WithError<Status> noFirst;
  noFirst.error = Error("open status.txt: no such file", Error::Cause::NotExist);
  struct Case {
    const char* name;
    std::vector<WithError<Status>> drives;
    bool warning;
  } cases[] = {
      {"both healthy", {{healthy, {}}, {d, {}}}, false},
      {"the second failed", {{healthy, {}}, {failed, {}}}, true},
      {"the second unreadable", {{healthy, {}}, unreadable}, true},
  };
  for (const auto& c : cases) {
    const WindowContent w = windowContent(now, c.drives, true);
    EXPECT_EQ(w.text, statusText(now, c.drives)) << c.name;
    // From two drives on, the report uses the headed form, also when the second drive is the
    // unreadable one.
    EXPECT_TRUE(w.text.starts_with("Drive C: ")) << c.name;
    EXPECT_EQ(w.warning, c.warning) << c.name;
    EXPECT_EQ(w.style, c.warning ? 0x10030u : 0x10040u) << c.name;
  }
  // A second drive with a good record must make no difference when the first record is missing, so
  // the text has to equal that of the box without it.
  EXPECT_EQ(windowContent(now, {noFirst, {d, {}}}, true).text,
            windowContent(now, {noFirst}, true).text);
}

// The Task Scheduler's three answers: registered says nothing; missing, or no
// answer (its reason shown once, without a doubled full stop), warns.
TEST(WindowContent, TaskThatIsMissingOrCannotBeCheckedWarns) {
  const Time now = fixed(2024, 3, 6, 14, 20);
  Status healthy;
  healthy.LastOK = healthy.LastAttempt = now.add(-20 * kMinute);
  healthy.Ours = 3;
  WithError<Status> unreadable;
  unreadable.error = Error("open status.txt: no such file", Error::Cause::NotExist);
  // A failed result is a third answer beside true and false. It must not be taken for "not
  // installed", since the task may well exist while the service cannot be asked.
  const Result<bool> noAnswer =
      fail(Error("ITaskService::Connect: The Task Scheduler service is not running (0x80041315)"));
  const std::string unchecked =
      "The hourly task could not be checked: ITaskService::Connect: The Task Scheduler service "
      "is not running (0x80041315).";
  struct Case {
    const char* name;
    WithError<Status> loaded;
    Result<bool> task;
    std::string sentence;  // "" for none
  } cases[] = {
      {"registered", {healthy, {}}, true, ""},
      {"missing", {healthy, {}}, false, "The hourly task is NOT installed."},
      {"no answer", {healthy, {}}, noAnswer, unchecked},
      {"missing, no status", unreadable, false, "The hourly task is NOT installed."},
  };
  for (const auto& c : cases) {
    WindowContent w = windowContent(now, {c.loaded}, c.task);
    // With an unreadable record the box does not use statusText but a fixed text. Asking
    // windowContent with the task registered gives that text without a task sentence.
    const std::string report =
        c.loaded.error ? windowContent(now, {c.loaded}, true).text : statusText(now, {c.loaded});
    // The task sentence comes last, after a blank line, whether the text above it is a report or
    // the notice on the unreadable record.
    EXPECT_EQ(w.text, c.sentence.empty() ? report : report + "\n\n" + c.sentence) << c.name;
    // Either reason is enough: a healthy drive still warns when its task is missing or cannot be
    // checked.
    EXPECT_EQ(w.warning, !c.sentence.empty() || c.loaded.error.has_value()) << c.name;
    EXPECT_EQ(taskSentence(c.task), c.sentence) << c.name;
  }
  // A reason that already ends its sentence gets no second full stop.
  EXPECT_EQ(taskSentence(fail(Error("GetTask: Access is denied."))),
            "The hourly task could not be checked: GetTask: Access is denied.");
}

#ifndef _WIN32
// Natively the message box is printed: caption, icon line, blank line, text.
class ShowWindow : public testsupport::TempProgramData {};

TEST_F(ShowWindow, ReadsTheStatusFile) {
  // Output is captured from before the call, and reading it back ends the capture, so the second
  // half of the test has to start a new one.
  testing::internal::CaptureStdout();
  showWindow();
  std::string out = testing::internal::GetCapturedStdout();
  // Nothing has been written at this point, so both problems show in one box: no status record and
  // no task.
  EXPECT_EQ(out,
            "Sorvane Snapshots 0.2.0\nicon: warning\n\n"
            "Sorvane Snapshots has not taken a snapshot yet, or its status cannot be read.\n\n"
            "Reinstalling it will take the first snapshot.\n\n"
            "The hourly task is NOT installed.\n");

  // With the task registered in the stand-in scheduler's store.
  ASSERT_TRUE(platform::makeDirs(root_ + "/Simulated Windows/Tasks"));
  // The content does not matter to this test; a file of this name in the tasks folder is what
  // makes the task count as registered.
  ASSERT_TRUE(platform::writeFile(root_ + "/Simulated Windows/Tasks/Sorvane Snapshots.xml", "x"));
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(verifyDataDir());
  Status st;
  // showWindow takes no time argument, so the record must be current. A fixed date would be
  // reported as overdue and turn the icon to a warning.
  st.LastOK = st.LastAttempt = Time::now();
  st.Ours = 1;
  ASSERT_TRUE(saveStatus(st));
  testing::internal::CaptureStdout();
  showWindow();
  out = testing::internal::GetCapturedStdout();
  // Only the beginning is compared, since the rest contains the current time.
  EXPECT_TRUE(
      out.starts_with("Sorvane Snapshots 0.2.0\nicon: information\n\nA snapshot of drive C: "))
      << out;
}

// Every drive's record: the first names the others, kept under their GUIDs.
TEST_F(ShowWindow, ReadsEveryDrivesRecord) {
  ASSERT_TRUE(platform::makeDirs(root_ + "/Simulated Windows/Tasks"));
  ASSERT_TRUE(platform::writeFile(root_ + "/Simulated Windows/Tasks/Sorvane Snapshots.xml", "x"));
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(verifyDataDir());
  Status first;
  first.LastOK = first.LastAttempt = Time::now();
  first.Ours = 3;
  first.Oldest = first.LastOK;
  first.Volume = "C:\\";
  // The link from the first record to the second: the volume named here is the one whose record is
  // read as well.
  first.MoreVolumes = {kGuidVolume};
  ASSERT_TRUE(saveStatus(first));
  Status second = first;
  // The second record starts as a copy of the first, so the list is emptied to keep the naming of
  // other drives in the first record alone.
  second.MoreVolumes.clear();
  second.Volume = second.VolumeID = kGuidVolume;
  second.LastError = "create: boom";
  // One second after the last success makes this a failed attempt. It may lie slightly ahead of
  // the clock, but stays within the minute that is tolerated, so no clock paragraph appears.
  second.LastAttempt = first.LastOK.add(kSecond);
  // The first record was saved under the default files; this one needs the files belonging to its
  // volume, or it would replace the first.
  ASSERT_TRUE(saveStatus(second, driveFiles(kGuidVolume, false)));
  testing::internal::CaptureStdout();
  showWindow();
  const std::string out = testing::internal::GetCapturedStdout();
  // The first drive is healthy, so the warning icon can come only from the second record. That
  // shows the record was found, read and judged.
  EXPECT_TRUE(out.starts_with("Sorvane Snapshots 0.2.0\nicon: warning\n\nDrive C: ")) << out;
  EXPECT_TRUE(contains(out, "\n\nDrive " + kGuidVolume + ": a snapshot is taken")) << out;
  EXPECT_TRUE(contains(out, ", FAILED:\ncreate: boom\n")) << out;
}
#endif

}  // namespace

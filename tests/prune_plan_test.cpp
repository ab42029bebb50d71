// What an hourly run's pruning decides from the lists alone.
#include "prune_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"

namespace {

// Feeds planPruning rows of stored copies, a system listing, drives, present volumes and pinned
// IDs, and checks the plan that comes back: what to delete, what stays stored, what vanished per
// drive, and the error for a new copy the listing lacks. No real shadow copy is touched; IDs and
// times come from small helpers built round one fixed clock. Every row runs through the same loop,
// which sorts the deletions before comparing them but holds the kept copies and the per-drive
// figures to their order.
const std::string kA = "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\";
const std::string kB = "\\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002}\\";
// No row names this volume among its drives, so it plays the drive taken off the list; whether it
// is among the present volumes decides if its copies are pruned or left alone.
const std::string kC = "\\\\?\\Volume{cccccccc-0000-0000-0000-000000000003}\\";

// 2024-06-01 12:00 UTC: the afternoon in the zones the tests run in, so the
// copies 29.5 h to 30.5 h old all fall on the local day before.
const Time kNow = Time::fromUnix(1717243200, 0, 0);
// The rows lean on both windows: a copy 1 h old lies within the three hours, one 30 h old lies
// outside them but within two days and so stays only as its day's newest, and one 100 h old is
// past both.
constexpr int64_t kKeepHours = 3;
constexpr int64_t kKeepDays = 2;

// The number fills the last group, so id(11) ends in 000000000011; with braces that is 38
// characters and a terminator, which fits the buffer. The capital letters matter: they make
// toLower(id(11)) a different string, so the pinned row also proves that case is ignored.
std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{ABCDEF00-0000-0000-0000-%012d}", n);
  return buf;
}

// Multiplies before the cast so that part of an hour survives: ago(30.5) is 30 h 30 min before
// kNow. Casting first would put copies 11 and 12 of the first row at the same time.
Time ago(double hours) {
  return kNow.add(-static_cast<int64_t>(hours * kHour));
}

Shadow listed(int n, double hoursAgo, const std::string& volume) {
  return Shadow{id(n), ago(hoursAgo), volume, ""};
}

OwnCopy own(int n, const std::string& volume) {
  return OwnCopy{id(n), volume};
}

// Expected for a drive that made no copy this hour or whose new copy is not listed. The -1 tells
// it from a drive that was counted and had 0 earlier copies.
const Vanished kUntold{0, Time(), -1};

// Takes in the volume too, so copy 41 passes only if it comes back with the volume learnt from the
// listing.
std::string text(const OwnCopy& c) {
  return c.ID + " on " + c.VolumeID;
}

TEST(PrunePlan, Table) {
  struct Case {
    const char* name;
    std::vector<OwnCopy> stored;
    std::vector<Shadow> listed;
    // The ID of the copy just made and its volume, per drive. Both are empty for an absent drive;
    // a failed one has its volume but no ID.
    std::vector<DriveHour> drives;
    std::set<std::string> present;
    std::set<std::string> pinned;
    std::vector<int> deleted;  // in any order across volumes
    // The stored list after planning. Copies found gone drop out, but those in deleted are still
    // here, as 11 and 21 are in the first row.
    std::vector<OwnCopy> kept;
    // One entry per drive, in the order of drives. In the first row B has 3 earlier copies: 21, 22
    // and the foreign 9, without the new copy 2.
    std::vector<Vanished> gone;
    std::string error;
  } cases[] = {
      {"a normal two-drive hour: each volume pruned by the rule alone",
       {own(11, kA), own(12, kA), own(13, kA), own(14, kA), own(1, kA), own(21, kB), own(22, kB),
        own(23, kB), own(24, kB), own(2, kB)},
       // 13 and 23, 24 are gone; 9 is someone else's.
       {listed(11, 30.5, kA), listed(12, 30, kA), listed(14, 1, kA), listed(1, 0, kA),
        listed(21, 100, kB), listed(22, 29.5, kB), listed(9, 5, toLower(kB)), listed(2, 0, kB)},
       {{id(1), kA}, {id(2), kB}},
       {kA, kB},
       {},
       // 12 is its volume's newest of yesterday though 22 on B is newer.
       {11, 21},
       {own(11, kA), own(12, kA), own(14, kA), own(1, kA), own(21, kB), own(22, kB), own(2, kB)},
       {{1, ago(30.5), 3}, {2, ago(100), 3}},
       ""},
      {"an absent drive: its copies neither pruned nor counted as gone",
       {own(11, kA), own(1, kA), own(21, kB), own(22, kB)},
       {listed(11, 100, kA), listed(1, 0, kA), listed(21, 100, kB)},
       {{id(1), kA}, {"", ""}},
       {kA},
       {},
       {11},
       {own(11, kA), own(1, kA), own(21, kB), own(22, kB)},
       {{0, ago(100), 1}, kUntold},
       ""},
      {"a drive taken off the list whose volume is still present: pruned by the rule",
       {own(1, kA), own(31, kC), own(32, kC), own(33, kC)},
       {listed(1, 0, kA), listed(31, 100, kC), listed(32, 1, kC)},
       {{id(1), kA}},
       {kA, toLower(kC)},
       {},
       {31},
       {own(1, kA), own(31, kC), own(32, kC)},
       {{0, ago(0), 0}},
       ""},
      {"a drive taken off the list whose volume is gone: kept",
       {own(1, kA), own(31, kC), own(32, kC), own(33, kC)},
       {listed(1, 0, kA), listed(31, 100, kC), listed(32, 1, kC)},
       {{id(1), kA}},
       {kA},
       {},
       {},
       {own(1, kA), own(31, kC), own(32, kC), own(33, kC)},
       {{0, ago(0), 0}},
       ""},
      {"the copy just made missing from the listing: its volume left alone",
       {own(11, kA), own(12, kA), own(1, kA), own(21, kB), own(2, kB)},
       {listed(11, 100, kA), listed(21, 100, kB), listed(2, 0, kB)},
       {{id(1), kA}, {id(2), kB}},
       {kA, kB},
       {},
       {21},
       {own(11, kA), own(12, kA), own(1, kA), own(21, kB), own(2, kB)},
       {kUntold, {0, ago(100), 1}},
       "Windows listed 3 shadow copies and not the one just made (" + id(1) + "); pruning skipped"},
      {"copies whose volume was never learnt, every drive present: the first drive's",
       {own(1, kA), own(2, kB), own(41, ""), own(42, ""), own(43, "")},
       // 41 gets its volume from the listing; 42, 43 are gone.
       {listed(1, 0, kA), listed(2, 0, kB), listed(41, 1, kA)},
       {{id(1), kA}, {id(2), kB}},
       {kA, kB},
       {},
       {},
       {own(1, kA), own(2, kB), own(41, kA)},
       {{2, ago(1), 1}, {0, ago(0), 0}},
       ""},
      {"a copy whose volume was never learnt while a drive is absent: kept",
       {own(1, kA), own(42, "")},
       {listed(1, 0, kA)},
       {{id(1), kA}, {"", ""}},
       {kA},
       {},
       {},
       {own(1, kA), own(42, "")},
       {{0, ago(0), 0}, kUntold},
       ""},
      {"a failed drive prunes nothing of its own",
       {own(1, kA), own(21, kB), own(22, kB), own(42, "")},
       {listed(1, 0, kA), listed(21, 100, kB)},
       {{id(1), kA}, {"", kB}},
       {kA, kB},
       {},
       {},
       {own(1, kA), own(21, kB), own(22, kB), own(42, "")},
       {{0, ago(0), 0}, kUntold},
       ""},
      {"a pinned copy older than the rule keeps",
       {own(11, kA), own(12, kA), own(1, kA)},
       {listed(11, 100, kA), listed(12, 120, kA), listed(1, 0, kA)},
       {{id(1), kA}},
       {kA},
       {toLower(id(11))},
       {12},
       {own(11, kA), own(12, kA), own(1, kA)},
       {{0, ago(120), 2}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrunePlan plan =
        planPruning(c.stored, c.listed, c.drives, c.present, kKeepHours, kKeepDays, kNow, c.pinned);

    std::map<std::string, Time> created;
    for (const Shadow& s : c.listed) created[s.ID] = s.Created;
    std::vector<std::string> deleted;
    for (const Snap& s : plan.ToDelete) {
      deleted.push_back(s.ID);
      EXPECT_EQ(s.Created, created[s.ID]) << s.ID;
    }
    std::vector<std::string> wanted;
    for (int n : c.deleted) wanted.push_back(id(n));
    std::ranges::sort(deleted);
    std::ranges::sort(wanted);
    EXPECT_EQ(deleted, wanted);

    std::vector<std::string> kept, keep;
    for (const OwnCopy& k : plan.Kept) kept.push_back(text(k));
    for (const OwnCopy& k : c.kept) keep.push_back(text(k));
    EXPECT_EQ(kept, keep);

    // The loop below indexes both lists, so a size mismatch must stop here; it ends the whole
    // test, and later rows do not run.
    ASSERT_EQ(plan.Gone.size(), c.gone.size());
    for (size_t i = 0; i < c.gone.size(); ++i) {
      EXPECT_EQ(plan.Gone[i].Count, c.gone[i].Count) << "drive " << i;
      EXPECT_EQ(plan.Gone[i].OldestListed, c.gone[i].OldestListed) << "drive " << i;
      EXPECT_EQ(plan.Gone[i].EarlierOnDrive, c.gone[i].EarlierOnDrive) << "drive " << i;
    }
    // An unset Unlisted reads as the empty text that rows without an error carry.
    EXPECT_EQ(plan.Unlisted ? plan.Unlisted->message() : "", c.error);
  }
}

}  // namespace

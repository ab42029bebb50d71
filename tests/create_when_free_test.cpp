// Trying the hour's snapshot again while Windows makes another shadow copy
// set: the waits, when they stop, and what the run is told when they run out.
// The pause is injected: nothing here sleeps.
#include "commands/create_when_free.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using commands::busyWaits;
using commands::createWhenFree;
using std::chrono::milliseconds;

const Error kBusy(
    "Win32_ShadowCopy.Create returned 9 (another shadow copy operation is already "
    "in progress)",
    Error::Cause::Busy);

// Logs go nowhere that matters: no data folder is verified here.
class CreateWhenFree : public testsupport::TempProgramData {};

TEST_F(CreateWhenFree, TriesAgainOnlyWhileWindowsIsBusy) {
  const std::vector<milliseconds> plain = {milliseconds(15000), milliseconds(30000),
                                           milliseconds(60000), milliseconds(120000)};
  struct Case {
    const char* name;
    int busyAnswers;
    bool otherFailure;  // after the busy answers
    size_t waits;       // pauses taken, in the order of `plain`
    bool made;
  } cases[] = {
      {"free at once", 0, false, 0, true},
      {"busy once", 1, false, 1, true},
      {"busy four times", 4, false, 4, true},
      {"busy five times: the tries are used up", 5, false, 4, false},
      {"another failure is not tried again", 0, true, 0, false},
      {"busy, then another failure", 2, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto create = [&]() -> Result<std::string> {
      if (calls++ < c.busyAnswers) return fail(kBusy);
      if (c.otherFailure) return fail(Error("Win32_ShadowCopy.Create returned 3 (invalid volume)"));
      return std::string("{NEW}");
    };
    std::vector<milliseconds> paused;
    Result<std::string> r = createWhenFree(
        create, "C:\\", [&](milliseconds d) { paused.push_back(d); }, [] { return 0.0; });
    EXPECT_EQ(paused, std::vector<milliseconds>(plain.begin(), plain.begin() + c.waits));
    EXPECT_EQ(r.has_value(), c.made);
    if (c.made) {
      EXPECT_EQ(*r, "{NEW}");
    }
  }
}

// The waits stop on the time since the first try, which slow Create calls
// count in: no wait may end past the budget.
TEST_F(CreateWhenFree, SlowCreatesCountInTheBudget) {
  struct Case {
    const char* name;
    int createSeconds;  // how long each Create takes
    int spentBefore;    // seconds earlier drives of the run took from the budget
    size_t waits;
  } cases[] = {
      {"instant answers: every wait", 0, 0, 4},
      {"100 s each: two waits fit", 100, 0, 2},
      {"300 s each: none", 300, 0, 0},
      // The run's drives share one budget: a later drive gets what is left.
      {"after 200 s of other drives: two waits", 0, 200, 2},
      {"after 260 s of other drives: none", 0, 260, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::steady_clock::time_point runStart{};
    std::chrono::steady_clock::time_point now = runStart + std::chrono::seconds(c.spentBefore);
    size_t paused = 0;
    Result<std::string> r = createWhenFree(
        [&] {
          now += std::chrono::seconds(c.createSeconds);
          return Result<std::string>(fail(kBusy));
        },
        "C:\\",
        [&](milliseconds d) {
          ++paused;
          now += d;
        },
        [] { return 0.0; }, [&] { return now; }, runStart);
    EXPECT_FALSE(r);
    EXPECT_EQ(paused, c.waits);
    EXPECT_LE(now - runStart, commands::kBusyBudget + std::chrono::seconds(c.createSeconds));
  }
}

TEST_F(CreateWhenFree, GivingUpSaysWhatHappened) {
  std::chrono::steady_clock::time_point now{};
  Result<std::string> r =
      createWhenFree([] { return Result<std::string>(fail(kBusy)); }, "C:\\",
                     [&](milliseconds d) { now += d; }, [] { return 0.0; }, [&] { return now; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "another shadow copy operation kept drive C: busy for 4 minutes (Windows Backup, "
            "System Restore or another backup program); no snapshot this hour");
  EXPECT_TRUE(isBusy(r.error()));  // the last answer stays reachable
}

// Jitter moves each wait by at most a tenth, and even at its extremes the
// waits stay under the 300 s another command waits for the command lock.
TEST(BusyWaits, JitterStaysWithinATenthAndTheWholeUnderFiveMinutes) {
  for (double jitter : {-1.0, -0.5, 0.0, 0.5, 1.0, 7.0}) {
    SCOPED_TRACE(jitter);
    std::vector<milliseconds> waits = busyWaits([jitter] { return jitter; });
    ASSERT_EQ(waits.size(), 4u);
    const int base[] = {15000, 30000, 60000, 120000};
    milliseconds total{0};
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i].count(), base[i] * 9 / 10);
      EXPECT_LE(waits[i].count(), base[i] * 11 / 10);
      total += waits[i];
    }
    EXPECT_LT(total, milliseconds(300000));
  }
  const double drawn = commands::randomJitter();
  EXPECT_GE(drawn, -1.0);
  EXPECT_LE(drawn, 1.0);
}

}  // namespace

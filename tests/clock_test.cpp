#include <gtest/gtest.h>

#include <vector>

#include "clock.h"
#include "test_util.h"

using namespace arcadel;

TEST(Clock, FormatsAndValidation) {
  LocalTime t;
  ASSERT_TRUE(makeLocalTime(2026, 3, 5, 2, 0, 7, t));
  EXPECT_EQ(formatStatusTime(t), "2026-03-05T02:00:07");
  EXPECT_EQ(formatLogTime(t), "2026-03-05 02:00:07");
  EXPECT_EQ(formatStamp(t), "20260305-0200");
  EXPECT_EQ(formatDayMinute(t), "05/03/2026 02:00");
  EXPECT_EQ(formatRFC3339(t).substr(0, 19), "2026-03-05T02:00:07");
  LocalTime back = localTimeAt(t.unix);
  EXPECT_EQ(formatStatusTime(back), "2026-03-05T02:00:07");
  LocalTime x;
  EXPECT_FALSE(makeLocalTime(2026, 2, 30, 0, 0, 0, x));
  EXPECT_FALSE(makeLocalTime(2026, 13, 1, 0, 0, 0, x));
  EXPECT_FALSE(makeLocalTime(2026, 1, 1, 24, 0, 0, x));
  EXPECT_FALSE(makeLocalTime(2026, 1, 1, 0, 60, 0, x));
  EXPECT_TRUE(makeLocalTime(2024, 2, 29, 23, 59, 0, x));
  EXPECT_FALSE(makeLocalTime(2025, 2, 29, 0, 0, 0, x));
}

// The second before 1970 is also the C library's failure value: it counts as
// a time only when it reads back with the same fields, on every system alike.
TEST(Clock, TheSecondBeforeTheEpoch) {
  LocalTime before = localTimeAt(-1);
  LocalTime x;
  if (before.year == 0) {  // this system's library has no times before 1970
    EXPECT_FALSE(makeLocalTime(1969, 12, 31, 23, 59, 59, x));
    return;
  }
  ASSERT_TRUE(makeLocalTime(before.year, before.month, before.day, before.hour, before.minute, before.second, x));
  EXPECT_EQ(x.unix, -1);
  EXPECT_EQ(formatStatusTime(x), formatStatusTime(before));
}

TEST(Clock, ReadsRFC3339) {
  LocalTime t;
  ASSERT_TRUE(makeLocalTime(2026, 3, 5, 2, 0, 7, t));
  LocalTime back;
  ASSERT_TRUE(parseRFC3339(formatRFC3339(t), back));
  EXPECT_EQ(back.unix, t.unix);
  EXPECT_EQ(formatStatusTime(back), "2026-03-05T02:00:07");  // in local time again

  const int64_t oneAM = daysFromCivil(2026, 3, 5) * 86400 + 3600 + 7;  // 2026-03-05 01:00:07 UTC
  for (const char* s : {"2026-03-05T01:00:07Z", "2026-03-05T02:00:07+01:00", "2026-03-04T20:00:07-05:00",
                        "2026-03-05T02:00:07.250+01:00", "2026-03-05t01:00:07z"}) {
    LocalTime x;
    ASSERT_TRUE(parseRFC3339(s, x)) << s;
    EXPECT_EQ(x.unix, oneAM) << s;
  }
  for (const char* s :
       {"", "2026-03-05T02:00:07", "2026-03-05 02:00:07+01:00", "2026-02-30T00:00:00Z", "2026-03-05T24:00:00Z",
        "2026-03-05T02:60:00Z", "2026-03-05T02:00:07+1:00", "2026-03-05T02:00:07+01:00 ", "2026-03-05T02:00:07.+01:00",
        "2026-3-05T02:00:07Z", "2026-03-05T02:00:07+24:00"}) {
    LocalTime x;
    EXPECT_FALSE(parseRFC3339(s, x)) << s;
  }
}

// The rule alone, for a wall-clock time that names one moment (100) and for
// one of the repeated hour that names two (100 and 3700).
TEST(Clock, WallTimeAgainstAMoment) {
  LocalTime once, twice;
  once.unix = once.repeatedUnix = 100;
  twice.unix = 100;
  twice.repeatedUnix = 3700;
  struct Case {
    const LocalTime& wall;
    int64_t now;
    int nanos;
    bool after;
    double seconds;
  };
  for (const Case& c : std::vector<Case>{
           {once, 99, 999999999, true, -1e-9},
           {once, 100, 0, false, 0},
           {once, 160, 500000000, false, 60.5},
           {twice, 99, 0, true, -1},       // before the hour began: in the future
           {twice, 100, 0, false, 0},      // its first moment
           {twice, 1300, 0, false, 1200},  // within the hour, before the second moment
           {twice, 3699, 0, false, 3599},
           {twice, 3700, 0, false, 0},  // its second moment: counted from it
           {twice, 3760, 0, false, 60},
       }) {
    LocalTime now;
    now.unix = now.repeatedUnix = c.now;
    now.nanos = c.nanos;
    EXPECT_EQ(wallTimeAfter(c.wall, now), c.after) << c.wall.repeatedUnix << " at " << c.now;
    EXPECT_NEAR(secondsSinceWallTime(c.wall, now), c.seconds, 1e-6) << c.wall.repeatedUnix << " at " << c.now;
  }
}

// Europe/Madrid, where the clock shows 02:00-02:59 twice on 25 October 2026
// and never shows 02:00-02:59 on 29 March.
TEST(Clock, SummerTimeMomentsOfAWallClockTime) {
  ScopedTimeZone zone("Europe/Madrid");
  SKIP_UNLESS_MADRID_TIME();
  const int64_t back = madridFallBack2026, forward = madridSpringForward2026;
  struct Case {
    int month, day, hour, minute, second;
    int64_t first, second_;
  };
  for (const Case& c : std::vector<Case>{
           {10, 25, 1, 59, 59, back - 3601, back - 3601},
           {10, 25, 2, 0, 0, back - 3600, back},  // summer time, then winter time
           {10, 25, 2, 50, 0, back - 600, back + 3000},
           {10, 25, 2, 59, 59, back - 1, back + 3599},
           {10, 25, 3, 0, 0, back + 3600, back + 3600},
           {10, 24, 2, 50, 0, back - 600 - 86400, back - 600 - 86400},
           {10, 26, 2, 50, 0, back + 3000 + 86400, back + 3000 + 86400},
           {3, 29, 1, 59, 59, forward - 1, forward - 1},
           {3, 29, 3, 0, 0, forward, forward},
       }) {
    LocalTime t;
    ASSERT_TRUE(makeLocalTime(2026, c.month, c.day, c.hour, c.minute, c.second, t));
    EXPECT_EQ(t.unix, c.first) << formatStatusTime(t);
    EXPECT_EQ(t.repeatedUnix, c.second_) << formatStatusTime(t);
    EXPECT_EQ(localTimeAt(t.unix).hour, c.hour) << formatStatusTime(t);
  }
  // A time the clock skips still reads as written, as one moment.
  LocalTime skipped;
  ASSERT_TRUE(makeLocalTime(2026, 3, 29, 2, 30, 0, skipped));
  EXPECT_EQ(formatStatusTime(skipped), "2026-03-29T02:30:00");
  EXPECT_EQ(skipped.unix, skipped.repeatedUnix);
  EXPECT_TRUE(skipped.unix == forward - 1800 || skipped.unix == forward + 1800) << skipped.unix;
  // A status time read back is the same wall-clock time, with both moments.
  LocalTime st;
  ASSERT_TRUE(parseStatusTime("2026-10-25T02:50:12", st));
  EXPECT_EQ(st.unix, back - 588);
  EXPECT_EQ(st.repeatedUnix, back + 3012);
}

// A manual run 20 minutes after one at 02:50 summer time, at 02:10 winter
// time: the earlier run's times are not in the future.
TEST(Clock, SummerTimeEndsAndTheRepeatedHourIsNoFuture) {
  ScopedTimeZone zone("Europe/Madrid");
  SKIP_UNLESS_MADRID_TIME();
  const int64_t back = madridFallBack2026;
  struct Case {
    int hour, minute;  // on 25 October 2026
    int64_t now;
    bool after;
    double seconds;
  };
  for (const Case& c : std::vector<Case>{
           {2, 50, back + 600, false, 1200},   // 02:50 summer time, seen at 02:10 winter time
           {2, 10, back + 600, false, 0},      // 02:10 winter time, seen then
           {2, 10, back - 2400, false, 600},   // 02:10 summer time, seen at 02:20 summer time
           {2, 30, back - 2400, true, -600},   // not yet shown at all
           {2, 30, back + 1200, false, 3000},  // shown once, at 02:30 summer time
           {3, 0, back + 1200, true, -2400},
           {1, 59, back + 600, false, 4260},
       }) {
    LocalTime wall;
    ASSERT_TRUE(makeLocalTime(2026, 10, 25, c.hour, c.minute, 0, wall));
    LocalTime now = localTimeAt(c.now);
    EXPECT_EQ(wallTimeAfter(wall, now), c.after) << formatStatusTime(wall) << " at " << formatRFC3339(now);
    EXPECT_NEAR(secondsSinceWallTime(wall, now), c.seconds, 1e-6)
        << formatStatusTime(wall) << " at " << formatRFC3339(now);
  }
}

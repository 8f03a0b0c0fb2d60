#include <gtest/gtest.h>

#include "clock.h"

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
  for (const char* s : {"", "2026-03-05T02:00:07", "2026-03-05 02:00:07+01:00", "2026-02-30T00:00:00Z",
                        "2026-03-05T24:00:00Z", "2026-03-05T02:60:00Z", "2026-03-05T02:00:07+1:00",
                        "2026-03-05T02:00:07+01:00 ", "2026-03-05T02:00:07.+01:00", "2026-3-05T02:00:07Z",
                        "2026-03-05T02:00:07+24:00"}) {
    LocalTime x;
    EXPECT_FALSE(parseRFC3339(s, x)) << s;
  }
}

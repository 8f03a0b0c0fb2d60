// Wall-clock time in the computer's local time zone, and the program's time formats.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace arcadel {

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1-12
  int hour = 0, minute = 0, second = 0;
  // Seconds since the Unix epoch. Fields read from a text (an archive's name,
  // the status file) carry no offset: in the hour that the clock shows twice
  // when summer time ends they name two moments, unix the first and
  // repeatedUnix the second, an hour later; otherwise both are the same.
  int64_t unix = 0;
  int64_t repeatedUnix = 0;
  int nanos = 0;      // fraction of the second
  int utcOffset = 0;  // seconds east of UTC (at unix)
};

// The current time.
LocalTime now();
// The local time of a moment.
LocalTime localTimeAt(int64_t unix, int nanos = 0);
// The moments of a local wall-clock time (see LocalTime); false when the
// fields do not name a real date and time (30 February, hour 24, minute 60 ...).
// A time that the clock skips when summer time begins keeps its fields and
// gets the moment that the system gives it.
bool makeLocalTime(int year, int month, int day, int hour, int minute, int second, LocalTime& out);
// Seconds elapsed from a to b, with fraction.
double secondsBetween(const LocalTime& a, const LocalTime& b);

// The one rule by which a wall-clock time (an archive's name, a status time)
// is judged against a moment (now, the start of a run). It is after the
// moment only when every moment it can name is: once the repeated hour has
// begun, none of its times is in the future.
bool wallTimeAfter(const LocalTime& wall, const LocalTime& moment);
// Seconds from a wall-clock time to a moment: from the latest moment the time
// can name that is not after it, else (a time in the future) from the first,
// which gives a negative count.
double secondsSinceWallTime(const LocalTime& wall, const LocalTime& moment);

std::string formatStatusTime(const LocalTime& t);  // 2026-03-05T02:00:07
// The local time that formatStatusTime wrote; false when s is not one (a real date and time).
bool parseStatusTime(const std::string& s, LocalTime& out);
std::string formatLogTime(const LocalTime& t);    // 2026-03-05 02:00:07
std::string formatStamp(const LocalTime& t);      // 20260305-0200
std::string formatDayMinute(const LocalTime& t);  // 05/03/2026 02:00
std::string formatRFC3339(const LocalTime& t);    // 2026-03-05T02:00:07+01:00
// The moment of an RFC 3339 time as formatRFC3339 writes it ("Z" or an offset;
// a fraction of the second is allowed), in local time; false when s is not one.
bool parseRFC3339(const std::string& s, LocalTime& out);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);

// Platform part: the system's local-time conversions, both ways, in the
// computer's time zone (on Linux the C library's, which follows TZ; on
// Windows the zone that Windows keeps). localTm breaks a moment into local
// fields (false if it cannot); mkLocalTm gives the moment of local fields,
// daylight saving chosen by the system, or -1 when it cannot (or for the
// moment -1 itself).
bool localTm(int64_t unix, struct tm& out);
int64_t mkLocalTm(struct tm& fields);
// Platform part: the current time.
void platformNow(int64_t& unix, int& nanos);

}  // namespace arcadel

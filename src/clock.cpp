/*
 * Turns moments, counted as Unix seconds plus nanoseconds, into local wall-clock fields and back,
 * and writes and reads them as text. The way out goes through localTimeAt, which fills the fields
 * and derives the UTC offset; the way in from wall-clock fields goes through makeLocalTime, which
 * has to settle times that a clock change repeats or skips. A repeated time keeps both its
 * moments, unix and repeatedUnix, and the comparisons further down choose between them. Nothing
 * here keeps state between calls.
 */
#include "clock.h"

#include <algorithm>
#include <vector>

#include "text.h"

namespace arcadel {

// Days from 1970-01-01 in the Gregorian calendar, negative before it. The year is counted from
// March, so the leap day falls at its end and month lengths follow one formula. 1970-01-01 becomes
// year 1969, era 4, yoe 369, doy 306, doe 135080: 4 * 146097 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division rounds toward zero, so a negative year is moved down first to keep yoe within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

bool localFields(int64_t unix, LocalTime& t) {
  struct tm tm;
  if (!localTm(unix, tm)) return false;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return true;
}

// The moment of local fields. -1 is also the C library's failure: it counts
// only when the moment -1 really has those fields (1969-12-31 in a zone at UTC).
bool momentOf(int year, int month, int day, int hour, int minute, int second, int64_t& unix) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Leaves it to the C library to find out whether summer time is in force.
  tm.tm_isdst = -1;
  unix = mkLocalTm(tm);
  if (unix != -1) return true;
  LocalTime back;
  return localFields(-1, back) && back.year == year && back.month == month && back.day == day && back.hour == hour &&
         back.minute == minute && back.second == second;
}

// The moments at which the local clock shows these fields, earliest first:
// one; two in the hour repeated when summer time ends; none in the hour
// skipped when it begins. Offsets change seldom: those in force a day before
// and a day after are every offset these fields can have.
std::vector<int64_t> momentsShowing(int year, int month, int day, int hour, int minute, int second) {
  // The fields read as if they were UTC; taking a zone's offset away gives the real moment.
  const int64_t asUTC =
      daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second;
  std::vector<int64_t> out;
  for (int64_t probe : {asUTC - 86400, asUTC + 86400}) {
    LocalTime near;
    if (!localFields(probe, near)) continue;
    const int64_t offset = daysFromCivil(near.year, unsigned(near.month), unsigned(near.day)) * 86400 +
                           near.hour * 3600 + near.minute * 60 + near.second - probe;
    // With clocks going back from UTC+2 to UTC+1, 02:30 gives 00:30 and 01:30 UTC, and both show
    // 02:30 again. With clocks going forward, the same two candidates show 01:30 and 03:30, so
    // neither is kept.
    const int64_t candidate = asUTC - offset;
    LocalTime shown;
    if (!localFields(candidate, shown) || shown.year != year || shown.month != month || shown.day != day ||
        shown.hour != hour || shown.minute != minute || shown.second != second)
      continue;
    // Away from a clock change both probes give the same candidate; stored twice, it would pass
    // for a repeated time in makeLocalTime.
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// When the local fields cannot be had, the result still carries unix, repeatedUnix and nanos, but
// no fields or offset are filled in.
LocalTime localTimeAt(int64_t unix, int nanos) {
  LocalTime t;
  t.unix = t.repeatedUnix = unix;
  t.nanos = nanos;
  if (!localFields(unix, t)) return t;
  int64_t asUTC = daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  t.utcOffset = static_cast<int>(asUTC - unix);
  return t;
}

LocalTime now() {
  int64_t unix;
  int nanos;
  platformNow(unix, nanos);
  return localTimeAt(unix, nanos);
}

static bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// On failure out stays untouched. For a skipped time the named fields and unix disagree, so
// calculations must go by unix.
bool makeLocalTime(int year, int month, int day, int hour, int minute, int second, LocalTime& out) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59)
    return false;
  int dim = days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day > dim) return false;
  std::vector<int64_t> moments = momentsShowing(year, month, day, hour, minute, second);
  int64_t unix;
  // A repeated time stands for its first occurrence; the later one goes to repeatedUnix.
  if (!moments.empty()) unix = moments.front();
  else if (!momentOf(year, month, day, hour, minute, second, unix)) return false;
  out = localTimeAt(unix);
  if (moments.size() > 1) out.repeatedUnix = moments.back();
  // Keep the wall-clock fields as named (a time skipped by a clock change
  // still sorts and reads as written).
  out.year = year;
  out.month = month;
  out.day = day;
  out.hour = hour;
  out.minute = minute;
  out.second = second;
  return true;
}

double secondsBetween(const LocalTime& a, const LocalTime& b) {
  return double(b.unix - a.unix) + double(b.nanos - a.nanos) / 1e9;
}

namespace {

bool notAfter(int64_t unix, int nanos, const LocalTime& moment) {
  return unix < moment.unix || (unix == moment.unix && nanos <= moment.nanos);
}

}  // namespace

// Judged by the first occurrence: a repeated time no longer counts as ahead once that one has been
// reached.
bool wallTimeAfter(const LocalTime& wall, const LocalTime& moment) { return !notAfter(wall.unix, wall.nanos, moment); }

// Counts from the latest occurrence already reached. If 02:30 occurs at 00:30 and 01:30 UTC, then
// at 01:00 UTC the answer is 1800, and at 02:00 UTC it is 1800 again. Negative when even the first
// is still ahead.
double secondsSinceWallTime(const LocalTime& wall, const LocalTime& moment) {
  const int64_t from = notAfter(wall.repeatedUnix, wall.nanos, moment) ? wall.repeatedUnix : wall.unix;
  return double(moment.unix - from) + double(moment.nanos - wall.nanos) / 1e9;
}

std::string formatStatusTime(const LocalTime& t) {
  return format("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string formatLogTime(const LocalTime& t) {
  return format("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Without seconds, two moments in the same minute give the same stamp.
std::string formatStamp(const LocalTime& t) {
  return format("%04d%02d%02d-%02d%02d", t.year, t.month, t.day, t.hour, t.minute);
}

std::string formatDayMinute(const LocalTime& t) {
  return format("%02d/%02d/%04d %02d:%02d", t.day, t.month, t.year, t.hour, t.minute);
}

std::string formatRFC3339(const LocalTime& t) {
  std::string s = formatStatusTime(t);
  if (t.utcOffset == 0) return s + "Z";
  // The sign is taken off before dividing, or it would show up in the minutes too: -12600 gives
  // 12600, written "-03:30".
  int off = t.utcOffset < 0 ? -t.utcOffset : t.utcOffset;
  return s + format("%s%02d:%02d", t.utcOffset < 0 ? "-" : "+", off / 3600, (off / 60) % 60);
}

namespace {

// n digits of s from at, or false.
bool digitsAt(const std::string& s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// False past the end of the text, so the parser can look ahead without checking the length.
bool charAt(const std::string& s, size_t at, char c) { return at < s.size() && s[at] == c; }

}  // namespace

// An offset or "Z" is required, and out is set only on success. Fractional digits are checked but
// dropped.
bool parseRFC3339(const std::string& s, LocalTime& out) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int y, mo, d, h, mi, sec;
  if (!digitsAt(s, 0, 4, y) || !charAt(s, 4, '-') || !digitsAt(s, 5, 2, mo) || !charAt(s, 7, '-') ||
      !digitsAt(s, 8, 2, d) || !(charAt(s, 10, 'T') || charAt(s, 10, 't')) || !digitsAt(s, 11, 2, h) ||
      !charAt(s, 13, ':') || !digitsAt(s, 14, 2, mi) || !charAt(s, 16, ':') || !digitsAt(s, 17, 2, sec))
    return false;
  // Hours, minutes and seconds need no lower bound, as digitsAt accepts no sign.
  if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) || h > 23 || mi > 59 || sec > 59)
    return false;
  size_t i = 19;
  if (charAt(s, i, '.')) {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return false;
  }
  int offset = 0;
  if (charAt(s, i, 'Z') || charAt(s, i, 'z')) {
    i++;
  } else if (charAt(s, i, '+') || charAt(s, i, '-')) {
    int oh, om;
    if (!digitsAt(s, i + 1, 2, oh) || !charAt(s, i + 3, ':') || !digitsAt(s, i + 4, 2, om) || oh > 23 || om > 59)
      return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  // The offset is what local time is ahead of UTC, so it is subtracted: 12:00:00+02:00 is 10:00
  // UTC. The fields of out then show that moment in this computer's zone, not in the text's.
  out = localTimeAt(daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + sec - offset);
  return true;
}

// Reads back what formatStatusTime writes. That text has no offset, so a time in the repeated hour
// returns with both its moments. The length test comes first because the indexing relies on it;
// makeLocalTime checks the ranges.
bool parseStatusTime(const std::string& s, LocalTime& out) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  int fields[6];
  const size_t at[6] = {0, 5, 8, 11, 14, 17}, len[6] = {4, 2, 2, 2, 2, 2};
  for (int f = 0; f < 6; f++) {
    fields[f] = 0;
    for (size_t i = at[f]; i < at[f] + len[f]; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      fields[f] = fields[f] * 10 + (s[i] - '0');
    }
  }
  return makeLocalTime(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], out);
}

}  // namespace arcadel

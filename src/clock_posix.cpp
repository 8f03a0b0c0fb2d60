#include <time.h>

#include "clock.h"

namespace arcadel {

bool platformLocalFields(int64_t unix, int& year, int& month, int& day, int& hour, int& minute,
                         int& second) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  year = tm.tm_year + 1900;
  month = tm.tm_mon + 1;
  day = tm.tm_mday;
  hour = tm.tm_hour;
  minute = tm.tm_min;
  second = tm.tm_sec;
  return true;
}

bool platformMakeLocal(int year, int month, int day, int hour, int minute, int second, int64_t& unix) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) return false;
  unix = t;
  return true;
}

void platformNow(int64_t& unix, int& nanos) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  unix = ts.tv_sec;
  nanos = static_cast<int>(ts.tv_nsec);
}

}  // namespace arcadel

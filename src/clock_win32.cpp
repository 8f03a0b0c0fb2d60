#include <windows.h>
#include <time.h>

#include "clock.h"

namespace arcadel {

bool platformLocalFields(int64_t unix, int& year, int& month, int& day, int& hour, int& minute,
                         int& second) {
  __time64_t t = unix;
  struct tm tm;
  if (_localtime64_s(&tm, &t) != 0) return false;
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
  __time64_t t = _mktime64(&tm);
  if (t == -1) return false;
  unix = t;
  return true;
}

void platformNow(int64_t& unix, int& nanos) {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 100-nanosecond intervals since 1601-01-01.
  uint64_t ticks = u.QuadPart - 116444736000000000ULL;
  unix = static_cast<int64_t>(ticks / 10000000ULL);
  nanos = static_cast<int>((ticks % 10000000ULL) * 100);
}

}  // namespace arcadel

#include <windows.h>
#include <time.h>

#include "clock.h"

namespace arcadel {

namespace {

// FILETIME counts 100-nanosecond intervals since 1601-01-01.
constexpr int64_t epochOf1601 = 11644473600;  // seconds from 1601 to 1970
constexpr int64_t ticksPerSecond = 10000000;

bool fileTimeOf(int64_t unix, FILETIME& ft) {
  if (unix < -epochOf1601 || unix > INT64_MAX / ticksPerSecond - epochOf1601) return false;
  ULARGE_INTEGER u;
  u.QuadPart = uint64_t(unix + epochOf1601) * ticksPerSecond;
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  return true;
}

}  // namespace

// The time zone is the one Windows keeps for the computer: the C library's
// conversions would follow a TZ variable instead, read by rules of their own
// (summer time as in the United States), and name archives by another clock
// than the one on the screen.
bool localTm(int64_t unix, struct tm& out) {
  FILETIME ft;
  SYSTEMTIME utc, local;
  if (!fileTimeOf(unix, ft) || !FileTimeToSystemTime(&ft, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return false;
  out = {};
  out.tm_year = local.wYear - 1900;
  out.tm_mon = local.wMonth - 1;
  out.tm_mday = local.wDay;
  out.tm_hour = local.wHour;
  out.tm_min = local.wMinute;
  out.tm_sec = local.wSecond;
  out.tm_wday = local.wDayOfWeek;
  out.tm_isdst = -1;
  return true;
}

int64_t mkLocalTm(struct tm& fields) {
  SYSTEMTIME local = {}, utc;
  local.wYear = WORD(fields.tm_year + 1900);
  local.wMonth = WORD(fields.tm_mon + 1);
  local.wDay = WORD(fields.tm_mday);
  local.wHour = WORD(fields.tm_hour);
  local.wMinute = WORD(fields.tm_min);
  local.wSecond = WORD(fields.tm_sec);
  FILETIME ft;
  if (fields.tm_year + 1900 < 1601 || !TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
      !SystemTimeToFileTime(&utc, &ft))
    return -1;
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return int64_t(u.QuadPart / ticksPerSecond) - epochOf1601;
}

void platformNow(int64_t& unix, int& nanos) {
  // The precise clock came with Windows 8; Windows 7 has the other one only
  // (looked up rather than imported, so that the program starts there).
  using Clock = VOID(WINAPI*)(LPFILETIME);
  static const Clock clock = [] {
    auto precise = reinterpret_cast<Clock>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    return precise ? precise : GetSystemTimeAsFileTime;
  }();
  FILETIME ft;
  clock(&ft);
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  uint64_t ticks = u.QuadPart - uint64_t(epochOf1601) * ticksPerSecond;
  unix = static_cast<int64_t>(ticks / ticksPerSecond);
  nanos = static_cast<int>((ticks % ticksPerSecond) * 100);
}

}  // namespace arcadel

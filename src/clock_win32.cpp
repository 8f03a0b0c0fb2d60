/*
 * Gives the shared clock code its local-time conversions and current time through the 64-bit C
 * runtime calls and the Windows system clock.
 */
#include <windows.h>
#include <time.h>

#include "clock.h"

namespace arcadel {

bool localTm(int64_t unix, struct tm& out) {
  __time64_t t = unix;
  return _localtime64_s(&out, &t) == 0;
}

int64_t mkLocalTm(struct tm& fields) { return int64_t(_mktime64(&fields)); }

void platformNow(int64_t& unix, int& nanos) {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 100-nanosecond intervals since 1601-01-01.
  uint64_t ticks = u.QuadPart - 116444736000000000ULL;
  // 15000000 ticks give 1 second and 5000000 * 100 = 500000000 nanoseconds.
  unix = static_cast<int64_t>(ticks / 10000000ULL);
  nanos = static_cast<int>((ticks % 10000000ULL) * 100);
}

}  // namespace arcadel

/*
 * Gives the shared clock code its local-time conversions and current time through the C library
 * and the POSIX realtime clock.
 */
#include <time.h>

#include "clock.h"

namespace arcadel {

bool localTm(int64_t unix, struct tm& out) {
  time_t t = static_cast<time_t>(unix);
  return localtime_r(&t, &out) != nullptr;
}

// mktime also rewrites fields with the normalised date.
int64_t mkLocalTm(struct tm& fields) { return int64_t(mktime(&fields)); }

void platformNow(int64_t& unix, int& nanos) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  unix = ts.tv_sec;
  nanos = static_cast<int>(ts.tv_nsec);
}

}  // namespace arcadel

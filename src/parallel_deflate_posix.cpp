#include <sched.h>

#include <algorithm>
#include <thread>

#include "parallel_deflate.h"

namespace arcadel {

unsigned allowedCpus() {
  // Room for machines of many processors; a set that does not fit is counted the usual way.
  constexpr int most = 4096;
  cpu_set_t* set = CPU_ALLOC(most);
  if (!set) return std::max(1u, std::thread::hardware_concurrency());
  size_t bytes = CPU_ALLOC_SIZE(most);
  CPU_ZERO_S(bytes, set);
  int n = sched_getaffinity(0, bytes, set) == 0 ? CPU_COUNT_S(bytes, set) : 0;
  CPU_FREE(set);
  if (n <= 0) return std::max(1u, std::thread::hardware_concurrency());
  return unsigned(n);
}

}  // namespace arcadel

#include <windows.h>

#include <bit>
#include <algorithm>
#include <thread>

#include "parallel_deflate.h"

namespace arcadel {

unsigned allowedCpus() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return unsigned(std::popcount(uint64_t(process)));
}

}  // namespace arcadel

// Linux only: the threads of the process can be counted in /proc.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "parallel_deflate.h"
#include "archive_util.h"
#include "test_util.h"

using namespace arcadel;

namespace {

size_t threadsRunning() {
  size_t n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

}  // namespace

TEST(ParallelDeflate, NoThreadOutlivesAFailedStream) {
  std::string data = sampleData(6 * deflateBlockSize, 9);
  size_t before = threadsRunning(), pos = 0;
  BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
    got = 0;
    if (pos >= 3 * deflateBlockSize) return newError("disco ilegible");
    got = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, got);
    pos += got;
    return Err{};
  };
  int64_t raw = 0;
  EXPECT_TRUE(deflateParallel(
      reads, [](const uint8_t*, size_t) { return Err{}; }, 6, 4, raw));
  EXPECT_EQ(threadsRunning(), before);
}

// Workers start only for an input of more than one block: the threads seen
// while the input is read.
TEST(ParallelDeflate, WorkersOnlyForMoreThanOneBlock) {
  for (size_t size : {size_t(0), size_t(4096), deflateBlockSize, 3 * deflateBlockSize}) {
    std::string data = sampleData(size, 11);
    size_t before = threadsRunning(), pos = 0, most = 0;
    BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
      most = std::max(most, threadsRunning());
      got = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, got);
      pos += got;
      return Err{};
    };
    int64_t raw = 0;
    ASSERT_FALSE(deflateParallel(
        reads, [](const uint8_t*, size_t) { return Err{}; }, 6, 4, raw));
    EXPECT_EQ(raw, int64_t(size));
    if (size <= deflateBlockSize) {
      EXPECT_EQ(most, before) << size;
    } else {
      EXPECT_EQ(most, before + 4) << size;
    }
  }
}

// The pool is sized by the processors the process may use (taskset), not by
// those the machine has: with one allowed processor no worker starts, with two
// there are two.
TEST(ParallelDeflate, PoolFollowsTheAllowedProcessors) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  std::string data = sampleData(3 * deflateBlockSize, 13);
  for (size_t allowed : {size_t(1), size_t(2)}) {
    if (cpus.size() < allowed) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < allowed; i++) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(allowedCpus(), allowed);
    EXPECT_EQ(workerThreads(), allowed);
    size_t before = threadsRunning(), pos = 0, most = 0;
    BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
      most = std::max(most, threadsRunning());
      got = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, got);
      pos += got;
      return Err{};
    };
    int64_t raw = 0;
    Err e = deflateParallel(
        reads, [](const uint8_t*, size_t) { return Err{}; }, 6, 0, raw);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(most, before + (allowed == 1 ? 0 : allowed)) << allowed;
  }
}

// Windows only: what the run lock makes of the answers Windows gives.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "runlock.h"
#include "test_util.h"
#include "win32_test_util.h"
#include "wide_win32.h"

using namespace arcadel;

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

// Only a lock that another process holds means "another run is going".
TEST(RunLockWindows, HeldElsewhereIsBusy) {
  TempDir t;
  std::string path = t / "copia.lock";
  RunLock first;
  bool busy = false;
  ASSERT_FALSE(acquireRunLock(path, first, busy));
  ASSERT_FALSE(busy);
  RunLock second;
  EXPECT_FALSE(acquireRunLock(path, second, busy));
  EXPECT_TRUE(busy);
}

// "Access denied" that lasts (here a folder where the lock file should be) is
// a lock that could not be taken, not a busy one; it is given up after about
// two seconds.
TEST(RunLockWindows, AccessDeniedIsNoOtherRun) {
  TempDir t;
  std::string path = t / "copia.lock";
  ASSERT_FALSE(mkdirAll(path));
  RunLock lock;
  bool busy = true;
  auto start = std::chrono::steady_clock::now();
  Err e = acquireRunLock(path, lock, busy);
  double waited = secondsSince(start);
  EXPECT_FALSE(busy);
  ASSERT_TRUE(e);
  EXPECT_EQ(sysCodeOf(e), ERROR_ACCESS_DENIED) << e.text();
  EXPECT_GT(waited, 1.5);
  EXPECT_LT(waited, 5.0);
}

// The lock file of a run that ends waits to be deleted while another handle is
// still open on it; the next run waits for it and then takes the lock.
TEST(RunLockWindows, LockFileOfAnEndingRunIsWaitedFor) {
  if (underWine()) GTEST_SKIP() << "Wine keeps no file pending deletion: runs on Windows only";
  TempDir t;
  std::string path = t / "copia.lock";
  RunLock ending;
  bool busy = false;
  ASSERT_FALSE(acquireRunLock(path, ending, busy));
  HANDLE other = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  releaseRunLock(ending);
  std::thread last([other] {
    Sleep(400);
    CloseHandle(other);
  });
  RunLock next;
  auto start = std::chrono::steady_clock::now();
  Err e = acquireRunLock(path, next, busy);
  double waited = secondsSince(start);
  last.join();
  EXPECT_FALSE(e) << e.text();
  EXPECT_FALSE(busy);
  EXPECT_GT(waited, 0.3);
}

#include <gtest/gtest.h>

#include "fs.h"
#include "runlock.h"
#include "test_util.h"

using namespace arcadel;

// A run that finds the lock taken learns who holds it (a nightly run waits
// for a restore test), also on Windows, where the locked bytes refuse readers.
TEST(RunLock, TheHolderIsReadWhileTheLockIsHeld) {
  TempDir t;
  std::string path = t / "copia.lock";
  // A lock file that a power cut left behind, with a longer name in it.
  ASSERT_FALSE(writeFile(path, "desinstalar"));
  RunLock held;
  bool busy = false;
  ASSERT_FALSE(acquireRunLock(path, held, busy));
  ASSERT_FALSE(busy);
  EXPECT_EQ(runLockHolder(path), "desinstalar");
  ASSERT_FALSE(markRunLockHolder(held, lockHeldByRestoreTest));
  EXPECT_EQ(runLockHolder(path), "prueba");
  ASSERT_FALSE(markRunLockHolder(held, lockHeldByBackup));
  EXPECT_EQ(runLockHolder(path), "copia");

  RunLock second;
  EXPECT_FALSE(acquireRunLock(path, second, busy));
  EXPECT_TRUE(busy);
  releaseRunLock(held);
  EXPECT_EQ(runLockHolder(path), "");
  EXPECT_TRUE(markRunLockHolder(held, lockHeldByBackup));
}

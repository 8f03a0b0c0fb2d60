#include <gtest/gtest.h>

#include <filesystem>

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

// The lock file lies where the user who ran setup may add files, and an
// elevated command writes its name into it: a second name of another file (or
// a link) under its name is never written through.
TEST(RunLock, NeverWrittenThroughALink) {
  TempDir t;
  std::string path = t / "copia.lock", other = t / "sistema.ini";
  for (int kind = 0; kind < 2; kind++) {
    SCOPED_TRACE(kind == 0 ? "hard link" : "symbolic link");
    must(writeFile(other, "intacto"));
    (void)removeFile(path);
    std::error_code ec;
    if (kind == 0) std::filesystem::create_hard_link(std::filesystem::u8path(other), std::filesystem::u8path(path), ec);
    else std::filesystem::create_symlink(std::filesystem::u8path(other), std::filesystem::u8path(path), ec);
    if (ec || !pathExists(path)) continue;  // not on this system
    RunLock held;
    bool busy = false;
    ASSERT_FALSE(acquireRunLock(path, held, busy));
    ASSERT_FALSE(busy);
    ASSERT_FALSE(markRunLockHolder(held, lockHeldByBackup));
    EXPECT_EQ(runLockHolder(path), "copia");
    releaseRunLock(held);
    std::string data;
    must(readFile(other, data));
    EXPECT_EQ(data, "intacto");
  }
}

// dropBackupLogin against the project's test SQL Server, with the scenario of
// tests/e2e/test_uninstall.py (DeadlineTest), which names the server in
// ARCADEL_TEST_SQL; without it this skips.
#include <gtest/gtest.h>

#include <chrono>

#include "osenv.h"
#include "text.h"
#include "uninstall.h"

using namespace arcadel;

// One deadline for the whole operation: every statement is slowed down, so the
// statements that come later run out of the time the earlier ones used.
TEST(UninstallLive, OneDeadlineForAllTheDatabaseWork) {
  std::string server = getEnv("ARCADEL_TEST_SQL");
  if (server.empty()) GTEST_SKIP() << "ARCADEL_TEST_SQL is not set";
  Config c;
  c.Server = server;
  c.Login = "copia_arcadel";
  c.Databases = {"GDOC", "GELITE", "GRADIO"};
  DB db;
  auto start = std::chrono::steady_clock::now();
  LoginRemoval removal = dropBackupLogin(withTimeout(background(), 3), c, db);
  const std::string& result = removal.result;
  EXPECT_TRUE(removal.failed);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(startsWith(result, "ERROR: ")) << result;
  EXPECT_GT(seconds, 2.5);
  EXPECT_LT(seconds, 6);
}

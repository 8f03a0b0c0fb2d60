// checkBackupLogin against the project's test SQL Server. The logins and
// databases below come from the scenario of tests/e2e/test_setup.py, which
// starts the server and names it in ARCADEL_TEST_SQL; without it these skip.
#include <gtest/gtest.h>

#include "backup_login.h"
#include "db.h"
#include "osenv.h"
#include "text.h"

using namespace arcadel;

namespace {

std::string server() { return getEnv("ARCADEL_TEST_SQL"); }

#define NEED_SERVER() \
  if (server().empty()) GTEST_SKIP() << "ARCADEL_TEST_SQL is not set"

using Words = std::vector<std::string>;

const Words fiveDatabases{"GELITE", "GDOC", "GRADIO", "GFOTO", "GCAJA"};

Err check(const std::string& login, const Words& databases, Words& problems, const std::string& password = "") {
  Config c;
  c.Server = server();
  c.Login = login;
  c.Databases = databases;
  return checkBackupLogin(background(), c, password.empty() ? "Clave." + login + ".1" : password, problems);
}

}  // namespace

TEST(BackupLoginLive, ProblemLists) {
  NEED_SERVER();
  struct Case {
    std::string login;
    Words databases, problems;
  } cases[] = {
      {"copia_bien", fiveDatabases, {}},
      // A server administrator owns every database.
      {"copia_admin", {"GELITE", "GDOC"}, {"sysadmin", "GELITE:puede escribir", "GDOC:puede escribir"}},
      // db_owner and db_datawriter together: one word.
      {"copia_dueno", {"GELITE", "GDOC"}, {"GDOC:puede escribir"}},
      // BACKUP denied to a data writer; no role at all in GDOC.
      {"copia_mezcla",
       {"GELITE", "GDOC"},
       {"GELITE:sin BACKUP", "GELITE:puede escribir", "GELITE:no puede contar filas", "GDOC:sin BACKUP"}},
      // The order of the list is the order of the databases given.
      {"copia_mezcla",
       {"GDOC", "GELITE"},
       {"GDOC:sin BACKUP", "GELITE:sin BACKUP", "GELITE:puede escribir", "GELITE:no puede contar filas"}},
      // The roles of a backup login, but not the rights to count the main database's rows.
      {"copia_sin_contar", {"GELITE"}, {"GELITE:no puede contar filas"}},
      // No databases: the server role alone.
      {"copia_vacio", {}, {"sysadmin"}},
      {"copia_bien", {}, {}},
  };
  for (const Case& c : cases) {
    Words problems{"leftover"};
    Err e = check(c.login, c.databases, problems);
    ASSERT_FALSE(e) << c.login << ": " << e.text();
    EXPECT_EQ(problems, c.problems) << c.login << " " << join(c.databases, ",");
  }
}

// The third of five databases fails: an error, and none of the words that
// the first two gave.
TEST(BackupLoginLive, FailedQueryDropsTheWords) {
  NEED_SERVER();
  Words problems{"leftover"};
  Err e = check("copia_falla", fiveDatabases, problems);
  ASSERT_TRUE(e);
  EXPECT_TRUE(contains(e.text(), "Fallo de prueba en GRADIO")) << e.text();
  EXPECT_TRUE(problems.empty());
}

TEST(BackupLoginLive, RefusedLoginIsTheConnectionError) {
  NEED_SERVER();
  Words problems{"leftover"};
  Err e = check("copia_bien", {"GELITE"}, problems, "otra-clave");
  ASSERT_TRUE(e);
  EXPECT_EQ(errCode(e), "login_fallido") << e.text();
  EXPECT_TRUE(problems.empty());
}

// A name that would end the brackets is refused where it would be inserted;
// the Python side checks that no statement carried it.
TEST(BackupLoginLive, UnsafeDatabaseNameIsNeverSent) {
  NEED_SERVER();
  Words problems{"leftover"};
  Err e = check("copia_bien", {"GELITE", "GDOC]; DROP LOGIN [sa"}, problems);
  ASSERT_TRUE(e);
  EXPECT_TRUE(contains(e.text(), "no válido")) << e.text();
  EXPECT_TRUE(problems.empty());
}

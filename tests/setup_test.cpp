/*
 * Pins the text that backupLoginStatements builds for SQL Server from a login, a password and a
 * list of database names. One test compares the statements of an accepted call. The other passes
 * values that must be refused and checks what the output vector then holds. The returned error
 * tests false on success, and the statements come back through the last argument.
 */
#include <gtest/gtest.h>

#include "setup.h"

using namespace arcadel;

TEST(SetupStatements, LoginThenOneUserStatementPerDatabase) {
  std::vector<std::string> st;
  ASSERT_FALSE(backupLoginStatements("copia_arcadel", "Ab12cd34", {"GELITE", "GDOC"}, st));
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0],
            "IF SUSER_ID(N'copia_arcadel') IS NULL CREATE LOGIN [copia_arcadel] WITH PASSWORD = N'Ab12cd34', "
            "CHECK_POLICY = OFF, DEFAULT_DATABASE = [master] ELSE ALTER LOGIN [copia_arcadel] WITH PASSWORD = "
            "N'Ab12cd34'");
  EXPECT_EQ(st[1],
            "USE [GELITE]; IF USER_ID(N'copia_arcadel') IS NULL CREATE USER [copia_arcadel] FOR LOGIN "
            "[copia_arcadel]; ALTER USER [copia_arcadel] WITH LOGIN = [copia_arcadel]; ALTER ROLE "
            "db_backupoperator ADD MEMBER [copia_arcadel]; ALTER ROLE db_denydatawriter ADD MEMBER [copia_arcadel];");
  // The first 12 characters end just after the database name, the part that differs from the
  // statement before.
  EXPECT_EQ(st[2].substr(0, 12), "USE [GDOC]; ");
}

// Every value is written into the statement text: nothing that could end the
// brackets or the quotes may get there.
TEST(SetupStatements, UnsafeValuesNeverReachAStatement) {
  struct Case {
    std::string login, password;
    std::vector<std::string> databases;
  } cases[] = {
      {"sa", "Ab12cd34", {"GELITE"}},
      {"copia_arcadel]; DROP LOGIN [sa", "Ab12cd34", {"GELITE"}},
      {"Copia_Arcadel", "Ab12cd34", {"GELITE"}},
      {"copia_arcadel", "Ab12'; DROP LOGIN sa; --", {"GELITE"}},
      {"copia_arcadel", "Ab12 cd34", {"GELITE"}},
      {"copia_arcadel", "Añ12cd34", {"GELITE"}},
      {"copia_arcadel", "", {"GELITE"}},
      {"copia_arcadel", "Ab12cd34", {"GELITE", "GDOC]; DROP DATABASE [GELITE"}},
      {"copia_arcadel", "Ab12cd34", {"Gesden Antigua"}},
      {"copia_arcadel", "Ab12cd34", {"1Datos"}},
      {"copia_arcadel", "Ab12cd34", {std::string(65, 'M')}},
      {"copia_arcadel", "Ab12cd34", {""}},
  };
  for (const Case& c : cases) {
    // The vector starts with an element to prove that a refused call empties it, so old statements
    // can't be taken for new ones.
    std::vector<std::string> st{"leftover"};
    EXPECT_TRUE(backupLoginStatements(c.login, c.password, c.databases, st)) << c.login << " " << c.password;
    EXPECT_TRUE(st.empty()) << c.login << " " << c.password;
  }
  // The accepted side of two limits: 64 characters pass where 65 fail, and a leading underscore
  // passes where the leading digit of 1Datos fails.
  std::vector<std::string> st;
  EXPECT_FALSE(backupLoginStatements("copia_arcadel", "Ab12cd34", {std::string(64, 'L'), "_x"}, st));
  EXPECT_EQ(st.size(), 3u);
}

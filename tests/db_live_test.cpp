// Runs against the project's test SQL Server through the real ODBC client.
// tests/sqlclient/test_db_live.py starts the server and sets the variables;
// without them these tests skip.
#include <gtest/gtest.h>

#include <chrono>

#include "db.h"
#include "osenv.h"
#include "text.h"

using namespace arcadel;

namespace {

std::string server() { return getEnv("ARCADEL_TEST_SQL"); }

#define NEED_SERVER() \
  if (server().empty()) GTEST_SKIP() << "ARCADEL_TEST_SQL is not set"

Err connect(DB& db, const std::string& login, const std::string& pw, const std::string& database = "master",
            const std::string& srv = server()) {
  return openDB(withTimeout(background(), 30), srv, login, pw, database, db);
}

}  // namespace

TEST(DbLive, QueriesWithParametersAndTypedReads) {
  NEED_SERVER();
  DB db;
  ASSERT_FALSE(connect(db, "copia", "Clave.Copia.1"));
  int64_t one = 0;
  ASSERT_FALSE(queryInt(background(), db, "SELECT 1", {}, one));
  EXPECT_EQ(one, 1);
  int64_t n = -1;
  ASSERT_FALSE(
      queryInt(background(), db, "SELECT COUNT(*) FROM sys.databases WHERE name = @p1", {sqlText("GELITE")}, n));
  EXPECT_EQ(n, 1);
  ASSERT_FALSE(
      queryInt(background(), db, "SELECT COUNT(*) FROM sys.databases WHERE name = @p1", {sqlText("Ñoño 😀")}, n));
  EXPECT_EQ(n, 0);
}

TEST(DbLive, ErrorCodesThroughTheClient) {
  NEED_SERVER();
  struct Login {
    std::string login, pw, database, code;
  } logins[] = {
      {"copia", "mala", "master", "login_fallido"},               // 18456
      {"nadie", "x", "master", "login_fallido"},                  // 18456
      {"desactivado", "Clave.Des.1", "master", "login_fallido"},  // 18470
      {"copia", "Clave.Copia.1", "NoExiste", "sql_4060"},
  };
  for (const auto& c : logins) {
    DB db;
    Err e = connect(db, c.login, c.pw, c.database);
    ASSERT_TRUE(e) << c.login;
    EXPECT_EQ(errCode(e), c.code) << c.login << ": " << e.text();
    EXPECT_FALSE(db.isOpen());
  }
  // Nobody listens there: the driver's own error number must not pass for a server's.
  DB down;
  Err e = connect(down, "copia", "x", "master", getEnv("ARCADEL_TEST_SQL_DOWN"));
  ASSERT_TRUE(e);
  EXPECT_EQ(errCode(e), "sin_conexion") << e.text();

  DB db;
  ASSERT_FALSE(connect(db, "lector", "Clave.Lector.1"));
  std::string staging = getEnv("ARCADEL_TEST_SQL_STAGING");
  struct Stmt {
    std::string sql;
    std::vector<SqlParam> params;
    std::string code;
  } stmts[] = {
      {"BACKUP DATABASE @p1 TO DISK = @p2 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, NAME = N'Arcadel (COPY_ONLY)'",
       {sqlText("GELITE"), sqlText(staging + "/x.bak")},
       "sin_permiso"},                                                           // 262
      {"SELECT COUNT_BIG(*) FROM [GELITE].dbo.[Pacientes]", {}, "sin_permiso"},  // 229
      {"SELECT TOP 1 service_account FROM sys.dm_server_services WHERE servicename LIKE 'SQL Server (%'",
       {},
       "sin_permiso"},  // 3110, injected
      {"DELETE FROM Pacientes", {}, "sql_102"},
  };
  for (const auto& s : stmts) {
    Err err = execSQL(background(), db, s.sql, s.params);
    ASSERT_TRUE(err) << s.sql;
    EXPECT_EQ(errCode(err), s.code) << s.sql << ": " << err.text();
  }
  DB copia;
  ASSERT_FALSE(connect(copia, "copia", "Clave.Copia.1"));
  Err backup = execSQL(background(), copia,
                       "BACKUP DATABASE @p1 TO DISK = @p2 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, NAME = "
                       "N'Arcadel (COPY_ONLY)'",
                       {sqlText("GELITE"), sqlText(staging + "/no/existe/x.bak")});
  ASSERT_TRUE(backup);
  EXPECT_EQ(errCode(backup), "no_se_pudo_escribir_la_copia") << backup.text();
  EXPECT_NE(backup.text().find("terminating abnormally"), std::string::npos) << backup.text();
  ASSERT_FALSE(execSQL(background(), copia,
                       "BACKUP DATABASE @p1 TO DISK = @p2 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, NAME = "
                       "N'Arcadel (COPY_ONLY)'",
                       {sqlText("GELITE"), sqlText(staging + "/GELITE.bak")}));
}

TEST(DbLive, WindowsAuthenticationSendsNoPassword) {
  NEED_SERVER();
  DB db;
  // The Windows login accepts only an empty password: a password sent by mistake would be refused.
  ASSERT_FALSE(connect(db, "", "una contraseña que no se envía")) << "user " << currentUserName();
  int64_t sysadmin = -1;
  ASSERT_FALSE(queryInt(background(), db, "SELECT ISNULL(IS_SRVROLEMEMBER('sysadmin'),0)", {}, sysadmin));
  EXPECT_EQ(sysadmin, 1);
}

TEST(DbLive, ColumnsReadByName) {
  NEED_SERVER();
  DB db;
  ASSERT_FALSE(connect(db, "", ""));
  std::string bak = getEnv("ARCADEL_TEST_SQL_STAGING") + "/byname.bak";
  ASSERT_FALSE(execSQL(background(), db,
                       "BACKUP DATABASE @p1 TO DISK = @p2 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, NAME = "
                       "N'Arcadel (COPY_ONLY)'",
                       {sqlText("GELITE"), sqlText(bak)}));
  ResultSet rs;
  ASSERT_FALSE(querySQL(background(), db, "RESTORE FILELISTONLY FROM DISK = @p1", {sqlText(bak)}, rs));
  int logical = rs.column("LogicalName"), type = rs.column("type"), size = rs.column("Size");
  ASSERT_GE(logical, 0);
  ASSERT_GE(type, 0);
  ASSERT_GE(size, 0);
  ASSERT_EQ(rs.rows.size(), 2u);
  std::string name, typ;
  int64_t bytes = 0;
  ASSERT_FALSE(scanText(rs.rows[1][size_t(logical)], name));
  ASSERT_FALSE(scanText(rs.rows[1][size_t(type)], typ));
  ASSERT_FALSE(scanInt(rs.rows[1][size_t(size)], bytes));
  EXPECT_EQ(name, "GELITE_log");
  EXPECT_EQ(typ, "L");
  EXPECT_EQ(bytes, 67108864);
  EXPECT_EQ(rs.column("NoHay"), -1);
  SqlValue null;
  EXPECT_TRUE(scanInt(null, bytes));
  EXPECT_TRUE(scanText(null, name));
}

TEST(DbLive, UserDatabasesKeepsOnlySafeOnlineNames) {
  NEED_SERVER();
  DB db;
  ASSERT_FALSE(connect(db, "", ""));
  std::vector<std::string> names;
  ASSERT_FALSE(userDatabases(background(), db, names));
  EXPECT_EQ(names, (std::vector<std::string>{"GDOC", "GELITE", std::string(64, 'L')}));
}

TEST(DbLive, DeadlineCancelsTheStatement) {
  NEED_SERVER();
  DB db;
  ASSERT_FALSE(connect(db, "lento", "Clave.Lento.1"));
  auto start = std::chrono::steady_clock::now();
  int64_t v;
  Err e = queryInt(withTimeout(background(), 2), db, "SELECT ISNULL(IS_SRVROLEMEMBER('sysadmin'),0)", {}, v);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(e);
  EXPECT_EQ(errCode(e), "sin_conexion") << e.text();
  EXPECT_LT(took, 15) << "the 30 s statement was not cancelled";
  // A deadline that has already passed runs nothing.
  Err late = queryInt(withTimeout(background(), -1), db, "SELECT 1", {}, v);
  EXPECT_EQ(late.text(), "context deadline exceeded");
}

TEST(DbLive, ServerTextsResolveThroughTheBrowser) {
  // Needs the server on the default port 1433 and the Browser on UDP 1434.
  std::string texts = getEnv("ARCADEL_TEST_SQL_TEXTS");
  if (texts.empty()) GTEST_SKIP() << "ARCADEL_TEST_SQL_TEXTS is not set";
  for (const std::string& text : split(texts, ";")) {
    DB db;
    Err e = connect(db, "copia", "Clave.Copia.1", "master", text);
    EXPECT_FALSE(e) << text << ": " << e.text();
  }
}

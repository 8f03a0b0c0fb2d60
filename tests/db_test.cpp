#include <gtest/gtest.h>

#include "db.h"
#include "program.h"

using namespace arcadel;

TEST(Db, ServerTextBecomesHostAndInstance) {
  struct Case {
    std::string server, host, instance;
  } cases[] = {
      {".", "localhost", ""},
      {"", "localhost", ""},
      {"(LOCAL)\\INFOMED", "localhost", "INFOMED"},
      {".\\INFOMED", "localhost", "INFOMED"},
      {"\\INFOMED", "localhost", "INFOMED"},
      {"RECEPCION\\", "RECEPCION", ""},
      {"srv\\a\\b", "srv", "a\\b"},
      {"localhost\\INFOMED", "localhost", "INFOMED"},
      {"10.0.0.5,1500", "10.0.0.5,1500", ""},
  };
  for (const auto& c : cases) {
    ConnSettings s = connSettings(c.server, "copia_arcadel", "pw", "master");
    EXPECT_EQ(s.host, c.host) << c.server;
    EXPECT_EQ(s.instance, c.instance) << c.server;
  }
}

TEST(Db, ConnectionStrings) {
  ConnSettings sql = connSettings("127.0.0.1,14330", "copia_arcadel", "a;b}c", "master");
  EXPECT_EQ(connectionString("FreeTDS", sql, "ignored"),
            "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=14330;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off;"
            "DATABASE=master;APP=Arcadel 0.3.1;UID=copia_arcadel;PWD={a;b}}c};");
  // Windows authentication never sends a password, even when one is given.
  ConnSettings win = connSettings(".\\INFOMED", "", "secreto", "master");
  EXPECT_EQ(win.password, "");
  // Drivers 17 and 18 trust the server's own certificate when an instance
  // forces encryption; the program still asks for none. The older driver
  // shipped with Windows is left as it was.
  for (const char* driver :
       {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server", "ODBC Driver 13.1 for SQL Server",
        "ODBC Driver 11 for SQL Server", "SQL Server Native Client 11.0"})
    EXPECT_EQ(connectionString(driver, win, "recepcion"),
              "DRIVER={" + std::string(driver) +
                  "};SERVER=localhost\\INFOMED;Encrypt=no;TrustServerCertificate=yes;DATABASE=master;"
                  "APP=Arcadel 0.3.1;Trusted_Connection=yes;");
  EXPECT_EQ(connectionString("SQL Server", win, "recepcion"),
            "DRIVER={SQL Server};SERVER=localhost\\INFOMED;Encrypt=no;DATABASE=master;"
            "APP=Arcadel 0.3.1;Trusted_Connection=yes;");
  EXPECT_EQ(connectionString("FreeTDS", connSettings(".", "", "", "master"), "u"),
            "DRIVER={FreeTDS};SERVER=localhost;PORT=1433;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off;"
            "DATABASE=master;APP=Arcadel 0.3.1;UID=u;PWD=;");
  EXPECT_EQ(connectionString("FreeTDS", win, "recepcion"),
            "DRIVER={FreeTDS};SERVER=localhost\\INFOMED;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off;"
            "DATABASE=master;APP=Arcadel 0.3.1;UID=recepcion;PWD=;");
}

// What SQL Server 2012-2017 install (ODBC Driver 13.1, 13, 11, the Native
// Client) comes before the old driver of every Windows, which has TLS 1.2 only
// with an update.
TEST(Db, DriverChoice) {
  struct Case {
    std::vector<std::string> installed;
    std::string chosen;
  } cases[] = {
      {{"SQL Server", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"},
       "ODBC Driver 18 for SQL Server"},
      {{"SQL Server", "SQL Server Native Client 11.0", "ODBC Driver 13 for SQL Server"},
       "ODBC Driver 13 for SQL Server"},
      {{"SQL Server", "sql server native client 11.0"}, "sql server native client 11.0"},
      {{"Microsoft Access Driver (*.mdb)", "SQL Server"}, "SQL Server"},
      {{"FreeTDS", "SQL Server"}, "SQL Server"},
      {{"FreeTDS"}, "FreeTDS"},
      {{"Microsoft Access Driver (*.mdb)"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseSqlDriver(c.installed), c.chosen) << c.chosen;
}

TEST(Db, ErrorCodes) {
  auto server = [](std::vector<int> n) {
    auto info = std::make_shared<ErrorInfo>();
    info->text = "mssql: x";
    info->serverNumbers = std::move(n);
    return Err{info};
  };
  struct Case {
    Err err;
    std::string code;
  } cases[] = {
      {newError("dial tcp: connection refused"), "sin_conexion"},
      {server({229}), "sin_permiso"},
      {server({262}), "sin_permiso"},
      {server({3110}), "sin_permiso"},
      {server({3013}), "no_se_pudo_escribir_la_copia"},
      {server({3201}), "no_se_pudo_escribir_la_copia"},
      {server({18456}), "login_fallido"},
      {server({18470}), "login_fallido"},
      {server({4060}), "sql_4060"},
      {wrapError("BACKUP GELITE: x", server({911})), "sql_911"},
      // Several messages for one failure, in any order.
      {server({3013, 262}), "sin_permiso"},
      {server({3201, 3013}), "no_se_pudo_escribir_la_copia"},
      {server({3013, 3201}), "no_se_pudo_escribir_la_copia"},
      {server({18456, 4060}), "sql_4060"},
      {server({50000, 3013}), "sql_50000"},
  };
  for (const auto& c : cases) EXPECT_EQ(errCode(c.err), c.code) << c.err.text();
}

TEST(Db, NamesTheProgramMayUse) {
  EXPECT_FALSE(safeToDrop("copia_arcadel"));
  EXPECT_FALSE(safeToDrop("copia_a"));
  EXPECT_FALSE(safeToDrop("copia_" + std::string(40, 'z')));
  for (const std::string& bad : std::vector<std::string>{"copia_", "Copia_arcadel", "copia_Arcadel", "sa",
                                                         "copia_" + std::string(41, 'a'), std::string("copia_x\n")})
    EXPECT_TRUE(safeToDrop(bad)) << bad;
  EXPECT_EQ(safeToDrop("sa").text(),
            "el login \"sa\" no es de este programa (solo se borran logins copia_*): no se toca");
  EXPECT_EQ(safeToDrop("a\"b").text(),
            "el login \"a\\\"b\" no es de este programa (solo se borran logins copia_*): no se toca");
  EXPECT_TRUE(validIdent("GELITE"));
  EXPECT_TRUE(validIdent("_x1"));
  EXPECT_TRUE(validIdent(std::string(64, 'a')));
  for (const std::string& bad :
       std::vector<std::string>{"", "1GELITE", "Gesden Antigua", "GELITE-2", "Año", std::string(65, 'a'), "a]b"})
    EXPECT_FALSE(validIdent(bad)) << bad;
}

TEST(Db, DeadlinesNest) {
  Context none = background();
  EXPECT_GT(remainingSeconds(none), 1e9);
  Context a = withTimeout(none, 100);
  Context b = withTimeout(a, 5);
  Context c = withTimeout(b, 50);  // the parent's earlier deadline wins
  EXPECT_NEAR(remainingSeconds(b), 5, 0.5);
  EXPECT_NEAR(remainingSeconds(c), 5, 0.5);
  EXPECT_LT(remainingSeconds(withTimeout(none, -1)), 0);
}

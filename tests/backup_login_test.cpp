#include <gtest/gtest.h>

#include "backup_login.h"
#include "fs.h"
#include "program.h"
#include "state.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

// A state directory of its own, log lines collected instead of written.
struct CopyEnv {
  TempDir base;
  ScopedEnv programData{"ProgramData", base.path};
  Writer savedLog = logw;
  std::vector<std::string> logLines;
  std::string dst = joinPath(stateDir(), "arcadel.exe");
  std::string exe = base / "descargas/arcadel-instalar.exe";
  CopyEnv() {
    must(mkdirAll(stateDir()));
    must(mkdirAll(base / "descargas"));
    must(writeFile(exe, "programa nuevo", 0755));
    logw = [this](std::string_view line) { logLines.emplace_back(line); };
  }
  ~CopyEnv() { logw = savedLog; }
  std::string content(const std::string& path) const {
    std::string data;
    must(readFile(path, data));
    return data;
  }
};

}  // namespace

TEST(InstallCopy, CopiesThroughATemporaryName) {
  CopyEnv env;
  ASSERT_FALSE(writeFile(env.dst, "programa viejo"));
  EXPECT_EQ(installCopy(env.exe), env.dst);
  EXPECT_EQ(env.content(env.dst), "programa nuevo");
  EXPECT_FALSE(pathExists(env.dst + ".tmp"));
  EXPECT_EQ(env.content(env.exe), "programa nuevo");
  EXPECT_TRUE(env.logLines.empty());
}

TEST(InstallCopy, RunningFromTheCopyCopiesNothing) {
  CopyEnv env;
  std::string sep(1, pathSeparator);
  std::string state = stateDir();
  for (const std::string& self : {toUpper(env.dst), env.dst,
                                  state + sep + "." + sep + ".." + sep + "ARCADEL" + sep + sep + "Arcadel.EXE"}) {
    EXPECT_EQ(installCopy(self), self);
    EXPECT_FALSE(pathExists(env.dst)) << self;
    EXPECT_FALSE(pathExists(env.dst + ".tmp")) << self;
  }
  EXPECT_TRUE(env.logLines.empty());
}

TEST(InstallCopy, UnreadableProgramIsLeftAlone) {
  CopyEnv env;
  std::string missing = env.base / "no-existe.exe";
  EXPECT_EQ(installCopy(missing), missing);
  EXPECT_FALSE(pathExists(env.dst));
  EXPECT_FALSE(pathExists(env.dst + ".tmp"));
  EXPECT_TRUE(env.logLines.empty());
}

// As while the nightly task runs the installed copy: the rename is refused.
TEST(InstallCopy, RefusedReplacementLeavesOneLogLine) {
  CopyEnv env;
  ASSERT_FALSE(mkdirAll(joinPath(env.dst, "ocupado")));
  EXPECT_EQ(installCopy(env.exe), env.exe);
  EXPECT_FALSE(pathExists(env.dst + ".tmp"));
  EXPECT_TRUE(pathExists(joinPath(env.dst, "ocupado")));
  ASSERT_EQ(env.logLines.size(), 1u);
  std::string prefix = " no se pudo instalar el programa en " + env.dst + " (¿en marcha?): ";
  EXPECT_NE(env.logLines[0].find(prefix), std::string::npos) << env.logLines[0];
  EXPECT_GT(env.logLines[0].size(), env.logLines[0].find(prefix) + prefix.size() + 1);  // the rename error follows
}

// --- The backup login's rights ---

TEST(BackupLoginRights, QueryTextAndItsGuard) {
  std::string sql;
  ASSERT_FALSE(rightsQuery("GELITE", sql));
  EXPECT_EQ(sql,
            "USE [GELITE]; SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','BACKUP DATABASE'),0), "
            "ISNULL(IS_ROLEMEMBER('db_datawriter'),0), ISNULL(IS_ROLEMEMBER('db_owner'),0)");
  for (const std::string& bad : {std::string("GDOC]; DROP LOGIN [sa"), std::string("Gesden Antigua"),
                                 std::string("9x"), std::string(), std::string(65, 'a')}) {
    Err e = rightsQuery(bad, sql);
    EXPECT_TRUE(e) << bad;
    EXPECT_EQ(sql, "") << bad;
  }
}

TEST(BackupLoginRights, ProblemWordsInOrder) {
  struct Case {
    int64_t backup, writer, owner;
    std::vector<std::string> words;
  } cases[] = {
      {1, 0, 0, {}},
      {0, 0, 0, {"GELITE:sin BACKUP"}},
      {1, 1, 0, {"GELITE:puede escribir"}},
      {1, 0, 1, {"GELITE:puede escribir"}},
      {1, 1, 1, {"GELITE:puede escribir"}},  // one word, not two
      {0, 1, 1, {"GELITE:sin BACKUP", "GELITE:puede escribir"}},
      {2, 0, 0, {"GELITE:sin BACKUP"}},  // anything but exactly 1
      {1, -1, 0, {"GELITE:puede escribir"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    appendRightsProblems(words, "GELITE", c.backup, c.writer, c.owner);
    EXPECT_EQ(words, c.words) << c.backup << c.writer << c.owner;
  }
  // After the server-wide word, in database order.
  std::vector<std::string> words{"sysadmin"};
  appendRightsProblems(words, "GELITE", 0, 0, 0);
  appendRightsProblems(words, "GDOC", 1, 0, 0);
  EXPECT_EQ(words, (std::vector<std::string>{"sysadmin", "GELITE:sin BACKUP"}));
}

TEST(BackupLoginStatements, LoginThenOneUserStatementPerDatabase) {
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
            "db_backupoperator ADD MEMBER [copia_arcadel]; ALTER ROLE db_denydatawriter ADD MEMBER [copia_arcadel]; "
            "GRANT VIEW DATABASE STATE TO [copia_arcadel]; GRANT VIEW DEFINITION TO [copia_arcadel];");
  // Only the main database's rows are counted: elsewhere the login may back up and nothing more.
  EXPECT_EQ(st[2].substr(0, 12), "USE [GDOC]; ");
  EXPECT_EQ(st[2].find("GRANT"), std::string::npos) << st[2];
}

// Every value is written into the statement text: nothing that could end the
// brackets or the quotes may get there.
TEST(BackupLoginStatements, UnsafeValuesNeverReachAStatement) {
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
    std::vector<std::string> st{"leftover"};
    EXPECT_TRUE(backupLoginStatements(c.login, c.password, c.databases, st)) << c.login << " " << c.password;
    EXPECT_TRUE(st.empty()) << c.login << " " << c.password;
  }
  std::vector<std::string> st;
  EXPECT_FALSE(backupLoginStatements("copia_arcadel", "Ab12cd34", {std::string(64, 'L'), "_x"}, st));
  EXPECT_EQ(st.size(), 3u);
}

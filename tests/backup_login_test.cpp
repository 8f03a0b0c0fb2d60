#include <gtest/gtest.h>

#include "backup_login.h"
#include "access.h"
#include "fs.h"
#include "layout.h"
#include "paths.h"
#include "program.h"
#include "state.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

// A state directory and a program folder of their own, log lines collected
// instead of written.
struct CopyEnv {
  TempDir base;
  ScopedEnv programData{"ProgramData", base.path};
  ScopedEnv programFiles{"ProgramFiles", base / "Program Files"};
  Writer savedLog = logw;
  std::vector<std::string> logLines;
  std::string dst = joinPath(joinPath(base / "Program Files", "Arcadel"), "arcadel.exe");
  std::string exe = base / "descargas/arcadel-instalar.exe";
  CopyEnv() {
    must(mkdirAll(stateDir()));
    must(mkdirAll(base / "Program Files"));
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

// Into %ProgramFiles%\Arcadel, made with its list, through a temporary name.
TEST(InstallCopy, CopiesThroughATemporaryNameIntoTheProgramFolder) {
  CopyEnv env;
  EXPECT_EQ(programCopyPath(), env.dst);
  std::string installed;
  ASSERT_FALSE(installCopy(env.exe, installed));
  EXPECT_EQ(installed, env.dst);
  EXPECT_EQ(env.content(env.dst), "programa nuevo");
  // Again over the copy of the first time.
  must(writeFile(env.exe, "programa más nuevo", 0755));
  ASSERT_FALSE(installCopy(env.exe, installed));
  EXPECT_EQ(env.content(env.dst), "programa más nuevo");
  EXPECT_FALSE(pathExists(env.dst + ".tmp"));
  EXPECT_EQ(env.content(env.exe), "programa más nuevo");
  EXPECT_TRUE(env.logLines.empty());
  // Linux stand-in of its list: users may read and run, only its owner write.
  if (!onWindows()) {
    FolderFacts facts;
    ASSERT_FALSE(folderFacts(dirName(env.dst), facts));
    EXPECT_EQ(facts.writers, std::vector<std::string>{facts.owner});
  }
}

TEST(InstallCopy, RunningFromTheCopyCopiesNothing) {
  CopyEnv env;
  std::string sep(1, pathSeparator);
  std::string dir = dirName(env.dst);
  for (const std::string& self :
       {toUpper(env.dst), env.dst, dir + sep + "." + sep + ".." + sep + "ARCADEL" + sep + sep + "Arcadel.EXE"}) {
    std::string installed;
    if (!onWindows() && self != env.dst) continue;  // letter case counts on Linux
    ASSERT_FALSE(installCopy(self, installed)) << self;
    EXPECT_EQ(installed, env.dst);
    EXPECT_FALSE(pathExists(env.dst)) << self;
    EXPECT_FALSE(pathExists(env.dst + ".tmp")) << self;
  }
  EXPECT_TRUE(env.logLines.empty());
}

// Nothing to run from a protected place: an error, and no path to schedule.
TEST(InstallCopy, NoCopyNoPath) {
  CopyEnv env;
  std::string installed = "x";
  Err e = installCopy(env.base / "no-existe.exe", installed);
  ASSERT_TRUE(e);
  EXPECT_TRUE(startsWith(e.text(), "no se pudo leer el programa ")) << e.text();
  EXPECT_EQ(installed, "");
  EXPECT_FALSE(pathExists(env.dst));

  // A folder in the copy's place: the rename is refused and no copy is there.
  ASSERT_FALSE(mkdirAll(joinPath(env.dst, "ocupado")));
  e = installCopy(env.exe, installed);
  ASSERT_TRUE(e);
  EXPECT_TRUE(startsWith(e.text(), "no se pudo instalar el programa en " + env.dst + ": ")) << e.text();
  EXPECT_EQ(installed, "");
  EXPECT_FALSE(pathExists(env.dst + ".tmp"));
  EXPECT_TRUE(pathExists(joinPath(env.dst, "ocupado")));
}

// A link in place of the program folder is never written through.
TEST(InstallCopy, LinkInPlaceOfTheProgramFolder) {
  CopyEnv env;
  std::string target = env.base / "otra";
  must(mkdirAll(target));
  if (!makeFolderLink(target, dirName(env.dst))) GTEST_SKIP() << "no folder links here";
  std::string installed;
  Err e = installCopy(env.exe, installed);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find(dirName(env.dst) + " es un enlace a otra carpeta"), std::string::npos) << e.text();
  std::vector<DirEntry> entries;
  ASSERT_FALSE(listDir(target, entries));
  EXPECT_TRUE(entries.empty());
}

// An installation of an earlier version: its two copies (and their temporary
// names) in the state directory go once the program folder holds the program;
// the copy that runs setup stays until the next one, and the state files stay.
TEST(InstallCopy, UpgradeRemovesTheEarlierCopies) {
  CopyEnv env;
  std::vector<std::string> earlier = earlierProgramCopies();
  ASSERT_EQ(earlier.size(), 2u);
  for (const std::string& p : earlier) {
    EXPECT_EQ(dirName(p), stateDir());
    must(writeFile(p, "programa viejo", 0755));
    must(writeFile(tempPathOf(p), "a medias", 0755));
  }
  must(writeFile(statusPath(), "{}"));
  std::string installed;
  ASSERT_FALSE(installCopy(env.exe, installed));
  removeEarlierCopies(env.exe);
  for (const std::string& p : earlier) {
    EXPECT_FALSE(pathExists(p)) << p;
    EXPECT_FALSE(pathExists(tempPathOf(p))) << p;
  }
  EXPECT_EQ(env.content(statusPath()), "{}");
  EXPECT_EQ(env.content(installed), "programa nuevo");
  EXPECT_EQ(env.logLines.size(), 4u);

  // Setup started from the earlier copy itself: that one stays, the other goes.
  for (const std::string& p : earlier) must(writeFile(p, "programa viejo", 0755));
  removeEarlierCopies(earlier[0]);
  EXPECT_TRUE(pathExists(earlier[0]));
  EXPECT_FALSE(pathExists(earlier[1]));
}

// --- The backup login's rights ---

TEST(BackupLoginRights, QueryTextAndItsGuard) {
  std::string sql;
  ASSERT_FALSE(rightsQuery("GELITE", sql));
  EXPECT_EQ(sql,
            "USE [GELITE]; SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','BACKUP DATABASE'),0), "
            "ISNULL(IS_ROLEMEMBER('db_datawriter'),0), ISNULL(IS_ROLEMEMBER('db_owner'),0)");
  for (const std::string& bad : {std::string("GDOC]; DROP LOGIN [sa"), std::string("Gesden Antigua"), std::string("9x"),
                                 std::string(), std::string(65, 'a')}) {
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

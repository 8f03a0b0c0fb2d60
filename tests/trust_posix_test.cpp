// Linux stand-in of folder owners: root is Administrators, other users by uid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "access.h"
#include "layout.h"
#include "trust.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

TEST(TrustPosix, OwnerAndCreation) {
  TempDir t;
  std::string dir = t / "nueva";
  ASSERT_FALSE(createDirWithAccess(dir, stagingAccess("S-1-22-1-0")));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(createDirWithAccess(dir, stagingAccess("S-1-22-1-0")));  // never over an existing one
  std::string owner;
  ASSERT_FALSE(ownerSidOf(dir, owner));
  EXPECT_EQ(owner, ::getuid() == 0 ? std::string(sidAdministrators) : format("S-1-22-1-%d", uint64_t(::getuid())));
}

// A state directory that another user made before setup is renamed aside,
// with what it held, and made anew; the log gets a line.
TEST(TrustPosix, ForeignFolderRenamedAside) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir t;
  std::string state = t / "Arcadel";
  ASSERT_FALSE(mkdirAll(joinPath(state, "temporal")));
  ASSERT_FALSE(writeFile(joinPath(state, "arcadel.exe"), "plantado"));
  ASSERT_EQ(::chown(state.c_str(), 4242, 4242), 0);
  std::string who;
  ASSERT_FALSE(currentUserSid(who));
  LocalTime at;
  at.year = 2026, at.month = 12, at.day = 16, at.hour = 3, at.minute = 4, at.second = 5;
  std::vector<std::string> notes;
  ASSERT_FALSE(makeFoldersTrusted(stateFolders(state, joinPath(state, "temporal"), joinPath(state, "copias"), who), who,
                                  at, notes));
  std::string aside = state + ".no-confiable-20261216-030405";
  std::string data;
  ASSERT_FALSE(readFile(joinPath(aside, "arcadel.exe"), data));
  EXPECT_EQ(data, "plantado");
  std::vector<DirEntry> entries;
  ASSERT_FALSE(listDir(state, entries));
  EXPECT_TRUE(entries.empty());
  std::string owner;
  ASSERT_FALSE(ownerSidOf(state, owner));
  EXPECT_EQ(owner, sidAdministrators);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], format("la carpeta %s era de otro usuario (S-1-22-1-4242): apartada como %s y creada de nuevo",
                             state, aside));

  // A staging folder of another user inside a folder of ours goes aside alone.
  ASSERT_FALSE(mkdirAll(joinPath(state, "temporal")));
  ASSERT_EQ(::chown(joinPath(state, "temporal").c_str(), 4242, 4242), 0);
  notes.clear();
  ASSERT_FALSE(makeFoldersTrusted(stateFolders(state, joinPath(state, "temporal"), "", who), who, at, notes));
  ASSERT_FALSE(ownerSidOf(joinPath(state, "temporal"), owner));
  EXPECT_EQ(owner, sidAdministrators);
  EXPECT_TRUE(pathExists(joinPath(state, "temporal.no-confiable-20261216-030405")));
  EXPECT_EQ(notes.size(), 1u);
}

// Mode 0777 on the Linux stand-in is a folder that everyone may write in: not
// trusted whoever owns it. Setup sets such a state directory aside, and an
// elevated command refuses to write or delete in it.
TEST(TrustPosix, WritableByOthersIsNotTrusted) {
  TempDir t;
  ScopedEnv programData("ProgramData", t.path);
  std::string state = stateDir();
  ASSERT_FALSE(mkdirAll(state));
  ASSERT_FALSE(writeFile(joinPath(state, "config.json"), "{}"));
  std::string who;
  ASSERT_FALSE(currentUserSid(who));
  const struct {
    mode_t mode;
    std::string writer;
  } cases[] = {{0777, sidEveryone}, {0757, sidEveryone}, {0775, format("S-1-22-2-%d", uint64_t(::getgid()))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
    FolderFacts facts;
    ASSERT_FALSE(folderFacts(state, facts));
    EXPECT_NE(std::find(facts.writers.begin(), facts.writers.end(), c.writer), facts.writers.end());
    Err e = checkStateDirectory();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), format("en la carpeta %s pueden escribir otros usuarios (%s); Arcadel no escribe ni borra en "
                               "ella. Vuelve a ejecutar el instalador",
                               state, c.writer));
  }
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  EXPECT_FALSE(checkStateDirectory());

  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  LocalTime at;
  at.year = 2026, at.month = 12, at.day = 16, at.hour = 3, at.minute = 4, at.second = 5;
  std::vector<std::string> notes;
  ASSERT_FALSE(makeFoldersTrusted(stateFolders(state, "", "", who), who, at, notes));
  std::string aside = state + ".no-confiable-20261216-030405";
  ASSERT_EQ(notes, std::vector<std::string>{format(
                       "la carpeta %s la podían cambiar otros usuarios (S-1-1-0): apartada como %s y creada de nuevo",
                       state, aside)});
  EXPECT_TRUE(pathExists(joinPath(aside, "config.json")));
  struct stat st;
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The staging folder of the configuration: only the state directory's own,
// through no link.
TEST(TrustPosix, StagingWhereSetupPutIt) {
  TempDir t;
  ScopedEnv programData("ProgramData", t.path);
  ASSERT_FALSE(mkdirAll(defaultStaging()));
  ASSERT_EQ(::chmod(defaultStaging().c_str(), 0700), 0);
  EXPECT_FALSE(checkStaging(defaultStaging(), ""));
  EXPECT_FALSE(checkStaging(defaultStaging() + "/", "NT Service\\MSSQL$INFOMED"));
  std::string elsewhere = t / "Windows";
  ASSERT_FALSE(mkdirAll(elsewhere));
  Err e = checkStaging(elsewhere, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), format("la carpeta %s de la configuración no es la que preparó la instalación (%s); Arcadel no "
                             "escribe ni borra en ella. Vuelve a ejecutar el instalador",
                             elsewhere, defaultStaging()));
  // The state directory reached through a link: refused at the link.
  std::string real = t / "real";
  ASSERT_EQ(::rename(stateDir().c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), stateDir().c_str()), 0);
  e = checkStaging(defaultStaging(), "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind(stateDir() + " es un enlace a otra carpeta", 0), 0u) << e.text();
}

// The list applied through one descriptor, and a walk of its own inside:
// links and files with a second name are left as they are, everything else
// loses what others could read.
TEST(TrustPosix, ApplyWalksWithoutLinksOrHardLinks) {
  TempDir t;
  std::string dir = t / "Arcadel";
  ASSERT_FALSE(mkdirAll(joinPath(dir, "sub")));
  std::string outside = t / "fuera.txt", linked = t / "enlazado.txt";
  for (const std::string& p : {joinPath(dir, "estado.json"), joinPath(dir, "sub/x.bak"), outside, linked})
    ASSERT_FALSE(writeFile(p, "x", 0644));
  ASSERT_EQ(::link(linked.c_str(), joinPath(dir, "segundo-nombre").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), joinPath(dir, "enlace").c_str()), 0);
  ASSERT_FALSE(writeFile(joinPath(dir, "config.json"), "{}", 0644));
  std::string user;
  ASSERT_FALSE(currentUserSid(user));
  ASSERT_FALSE(applyAccess(dir, stateDirAccess(user), {{"config.json", false, stateFileAccess(user)}}));
  auto mode = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
  };
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(joinPath(dir, "sub")), 0700u);
  EXPECT_EQ(mode(joinPath(dir, "estado.json")), 0600u);
  EXPECT_EQ(mode(joinPath(dir, "sub/x.bak")), 0600u);
  EXPECT_EQ(mode(joinPath(dir, "config.json")), 0600u);
  EXPECT_EQ(mode(outside), 0644u);
  EXPECT_EQ(mode(linked), 0644u);
  // The program folder: users read and run.
  std::string programs = t / "Program Files";
  ASSERT_FALSE(mkdirAll(programs));
  ASSERT_FALSE(writeFile(joinPath(programs, "arcadel.exe"), "x", 0700));
  ASSERT_FALSE(writeFile(joinPath(programs, "LEEME.txt"), "x", 0600));
  ASSERT_FALSE(applyAccess(programs, programFolderAccess()));
  EXPECT_EQ(mode(programs), 0755u);
  EXPECT_EQ(mode(joinPath(programs, "arcadel.exe")), 0755u);
  EXPECT_EQ(mode(joinPath(programs, "LEEME.txt")), 0644u);
  // A link in the folder's own place is refused.
  EXPECT_TRUE(applyAccess(joinPath(dir, "enlace"), stateDirAccess(user)));
  EXPECT_TRUE(applyFileAccess(joinPath(dir, "segundo-nombre"), stateFileAccess(user)));
}

// The owner is checked through the descriptor the list is set on: a folder of
// another user gets no list (setup sets it aside first).
TEST(TrustPosix, ApplyRefusesAFolderOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir t;
  std::string dir = t / "Arcadel";
  ASSERT_FALSE(mkdirAll(dir));
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  Err e = applyAccess(dir, stateDirAccess("S-1-22-1-0"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), dir + " es de otro usuario (S-1-22-1-4242)");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  EXPECT_EQ(st.st_uid, 4242u);
}

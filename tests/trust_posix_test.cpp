// Linux stand-in of folder owners: root is Administrators, other users by uid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access.h"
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
  ASSERT_FALSE(makeFoldersTrusted(stateFolders(state, joinPath(state, "temporal"), joinPath(state, "copias"), who),
                                  who, at, notes));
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

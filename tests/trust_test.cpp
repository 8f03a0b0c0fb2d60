// The trust of the program's own folders before setup writes in them.
#include <gtest/gtest.h>

#include <filesystem>

#include "access.h"
#include "trust.h"
#include "test_util.h"

using namespace arcadel;

namespace {

const std::string user = "S-1-5-21-1-2-3-1001";

std::vector<std::string> names(const std::string& dir) {
  std::vector<DirEntry> entries;
  must(listDir(dir, entries));
  std::vector<std::string> out;
  for (const DirEntry& d : entries) out.push_back(d.name);
  return out;
}

}  // namespace

TEST(Trust, OwnersKept) {
  const struct {
    std::string owner;
    bool kept;
  } cases[] = {
      {"S-1-5-18", true},       // SYSTEM
      {"S-1-5-32-544", true},   // Administrators
      {user, true},             // who runs setup
      {"S-1-5-32-545", false},  // Users
      {"S-1-5-21-1-2-3-1002", false},
      {"S-1-1-0", false},  // Everyone
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trustedOwner(c.owner, user), c.kept) << c.owner;
  EXPECT_FALSE(trustedOwner("", ""));
}

// The rule: owner SYSTEM, Administrators or the setup user, and no one else
// may write (a folder that inherits ProgramData's "Users: add file", or one
// of mode 0777 on the Linux stand-in, is not trusted); a reparse point of any
// kind or a file is never a folder of the program's own.
TEST(Trust, RuleTable) {
  const std::string other = "S-1-5-21-1-2-3-1002", service = serviceSid("MSSQL$INFOMED");
  auto folder = [](const std::string& owner, std::vector<std::string> writers) {
    FolderFacts f;
    f.exists = f.isDir = true;
    f.owner = owner;
    f.writers = std::move(writers);
    return f;
  };
  FolderFacts missing, link = folder(sidAdministrators, {}), cloud = folder(sidAdministrators, {}),
                       file = folder(sidAdministrators, {}), fat = folder(sidAdministrators, {});
  missing.exists = false;
  link.isLink = link.reparsePoint = true;
  link.isDir = false;
  cloud.reparsePoint = true;
  file.isDir = false;
  fat.holdsRights = false;
  const struct {
    const char* what;
    FolderFacts facts;
    std::vector<std::string> also;
    FolderTrust trust;
    std::string who;
  } cases[] = {
      {"missing", missing, {}, FolderTrust::Missing, ""},
      {"symbolic link or junction", link, {}, FolderTrust::Link, ""},
      {"another reparse point", cloud, {}, FolderTrust::Link, ""},
      {"a file", file, {}, FolderTrust::NotFolder, ""},
      {"setup's own list",
       folder(sidAdministrators, {sidSystem, sidAdministrators, user}),
       {},
       FolderTrust::Trusted,
       sidAdministrators},
      {"owned by SYSTEM", folder(sidSystem, {sidSystem}), {}, FolderTrust::Trusted, sidSystem},
      {"owned by the setup user",
       folder(user, {user, sidCreatorOwner, sidOwnerRights}),
       {},
       FolderTrust::Trusted,
       user},
      {"owned by Users", folder(sidUsers, {}), {}, FolderTrust::Foreign, sidUsers},
      {"owned by another user", folder(other, {other}), {}, FolderTrust::Foreign, other},
      {"no owner read", folder("", {}), {}, FolderTrust::Foreign, ""},
      {"Users may add files (ProgramData's list)",
       folder(sidAdministrators, {sidAdministrators, sidUsers}),
       {},
       FolderTrust::OpenToOthers,
       sidUsers},
      {"Authenticated Users may modify (a second drive)",
       folder(sidAdministrators, {"S-1-5-11"}),
       {},
       FolderTrust::OpenToOthers,
       "S-1-5-11"},
      {"mode 0777, or no list at all",
       folder(sidAdministrators, {sidAdministrators, sidEveryone}),
       {},
       FolderTrust::OpenToOthers,
       sidEveryone},
      {"mode 0775 (its group may write)",
       folder(sidAdministrators, {sidAdministrators, "S-1-22-2-0"}),
       {},
       FolderTrust::OpenToOthers,
       "S-1-22-2-0"},
      {"another user may write", folder(user, {user, other}), {}, FolderTrust::OpenToOthers, other},
      {"the SQL Server service in the staging folder",
       folder(sidAdministrators, {service}),
       {service},
       FolderTrust::Trusted,
       sidAdministrators},
      {"the SQL Server service elsewhere",
       folder(sidAdministrators, {service}),
       {},
       FolderTrust::OpenToOthers,
       service},
      {"a disk without rights (FAT, exFAT)", fat, {}, FolderTrust::OpenToOthers, sidEveryone},
  };
  for (const auto& c : cases) {
    std::string who = "x";
    EXPECT_EQ(int(judgeFolder(c.facts, user, c.also, who)), int(c.trust)) << c.what;
    EXPECT_EQ(who, c.who) << c.what;
  }
}

TEST(Trust, NameAside) {
  LocalTime t;
  t.year = 2026, t.month = 3, t.day = 5, t.hour = 2, t.minute = 7, t.second = 9;
  std::string dir = onWindows() ? "C:\\ProgramData\\Arcadel\\" : "/var/lib/Arcadel/";
  EXPECT_EQ(untrustedAside(dir, t), cleanPath(dir) + ".no-confiable-20260305-020709");
}

TEST(Trust, FoldersInsideTheStateDirectoryOnly) {
  std::string state = onWindows() ? "C:\\ProgramData\\Arcadel" : "/var/lib/Arcadel";
  std::string other = onWindows() ? "D:\\Copias" : "/srv/copias";
  std::vector<OwnFolder> f = stateFolders(state, joinPath(state, "temporal"), joinPath(state, "copias"), user);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].path, state);
  EXPECT_EQ(sddl(f[0].access), sddl(stateDirAccess(user)));
  EXPECT_TRUE(f[0].createMissing);
  EXPECT_EQ(f[1].path, joinPath(state, "temporal"));
  EXPECT_EQ(sddl(f[1].access), sddl(stagingAccess(user)));
  EXPECT_FALSE(f[1].createMissing);
  EXPECT_EQ(f[2].path, joinPath(state, "copias"));
  EXPECT_FALSE(f[2].createMissing);
  // A destination elsewhere is the clinic's; the state directory itself is not listed twice.
  f = stateFolders(state, joinPath(state, "temporal"), other, user);
  ASSERT_EQ(f.size(), 2u);
  f = stateFolders(state, state, state + "2", user);
  ASSERT_EQ(f.size(), 1u);
}

TEST(Trust, MissingStateDirectoryIsCreatedSubfoldersAreLeft) {
  TempDir t;
  std::string state = t / "ProgramData/Arcadel";
  std::string who;
  ASSERT_FALSE(currentUserSid(who));
  std::vector<std::string> notes;
  ASSERT_FALSE(makeFoldersTrusted(stateFolders(state, joinPath(state, "temporal"), joinPath(state, "copias"), who), who,
                                  now(), notes));
  FileInfo info;
  ASSERT_FALSE(statPath(state, info));
  EXPECT_TRUE(info.isDir);
  EXPECT_EQ(names(state), std::vector<std::string>{});
  EXPECT_EQ(notes, std::vector<std::string>{});
  // Again: a folder of the current user is kept as it is.
  ASSERT_FALSE(writeFile(joinPath(state, "config.json"), "{}"));
  ASSERT_FALSE(makeFoldersTrusted(stateFolders(state, joinPath(state, "temporal"), "", who), who, now(), notes));
  EXPECT_EQ(names(state), std::vector<std::string>{"config.json"});
  EXPECT_EQ(notes, std::vector<std::string>{});
}

// A link in place of the state directory, or of its staging folder, is
// refused before anything is written, and its target keeps what it had.
TEST(Trust, LinkRefusedTargetUntouched) {
  TempDir t;
  std::string target = t / "Windows";
  ASSERT_FALSE(mkdirAll(target));
  ASSERT_FALSE(writeFile(joinPath(target, "sistema.dll"), "MZ"));
  std::string who;
  ASSERT_FALSE(currentUserSid(who));
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "Arcadel" : "temporal");
    TempDir p;
    std::string state = p / "Arcadel";
    std::string link = whole ? state : joinPath(state, "temporal");
    if (!whole) {
      ASSERT_FALSE(mkdirAll(state));
    }
    if (!makeFolderLink(target, link)) {
      GTEST_SKIP() << "no folder links here";
    }
    std::vector<std::string> notes;
    Err e = makeFoldersTrusted(stateFolders(state, joinPath(state, "temporal"), joinPath(state, "copias"), who), who,
                               now(), notes);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind(link + " es un enlace a otra carpeta", 0), 0u) << e.text();
    EXPECT_EQ(names(target), std::vector<std::string>{"sistema.dll"});
    FileInfo info;
    ASSERT_FALSE(statPath(link, info));
    EXPECT_TRUE(info.reparsePoint);
  }
}

TEST(Trust, FileInPlaceOfTheFolderRefused) {
  TempDir t;
  std::string state = t / "Arcadel";
  ASSERT_FALSE(writeFile(state, "x"));
  std::vector<std::string> notes;
  Err e = makeFoldersTrusted(stateFolders(state, "", "", user), user, now(), notes);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("no es una carpeta"), std::string::npos) << e.text();
  std::string data;
  ASSERT_FALSE(readFile(state, data));
  EXPECT_EQ(data, "x");
}

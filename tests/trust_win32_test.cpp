// Windows only: folders created with their security descriptor in place.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "access.h"
#include "layout.h"
#include "trust.h"
#include "test_util.h"
#include "wide_win32.h"

using namespace arcadel;

namespace {

// The access list of path as the system gives it back, in SDDL.
std::string daclOf(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = widen(path);
  if (GetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return "?";
  wchar_t* text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// The same list made from our own text by the system, for comparison.
std::string daclOfText(const std::string& text) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(text).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return "!";
  wchar_t* back = nullptr;
  std::string out = "!";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &back,
                                                           nullptr)) {
    out = narrow(back);
    LocalFree(back);
  }
  LocalFree(sd);
  return out;
}

}  // namespace

// The folder carries the protected list from its creation: nothing inherited
// from the parent, which any user could have written into. Wine keeps no
// access lists (it answers with one made from the Unix permissions): there the
// descriptor's bytes are shown by FolderAccessWindows.SecurityDescriptorBytes.
TEST(TrustWindows, CreatedWithItsDescriptor) {
  TempDir t;
  std::string user;
  ASSERT_FALSE(currentUserSid(user));
  {
    std::string probe = t / "prueba";
    ASSERT_FALSE(mkdirAll(probe));
    ASSERT_FALSE(applyAccess(probe, stagingAccess(user)));
    if (daclOf(probe) != daclOfText(sddl(stagingAccess(user)))) GTEST_SKIP() << "this system keeps no access lists";
  }
  for (const FolderAccess& access : {stagingAccess(user), stateDirAccess(user)}) {
    std::string dir = t / (access.owner.empty() ? "temporal" : "Arcadel");
    SCOPED_TRACE(dir);
    ASSERT_FALSE(createDirWithAccess(dir, access));
    std::string expected = daclOfText(sddl(access));
    EXPECT_EQ(expected.rfind("D:P", 0), 0u) << expected;
    EXPECT_EQ(daclOf(dir), expected);
    std::string owner;
    ASSERT_FALSE(ownerSidOf(dir, owner));
    EXPECT_FALSE(owner.empty());
    EXPECT_TRUE(createDirWithAccess(dir, access));  // never over an existing one
  }
}

// A state directory that belongs to a user who is not trusted is set aside.
TEST(TrustWindows, ForeignOwnerSetAside) {
  TempDir t;
  std::string state = t / "Arcadel";
  ASSERT_FALSE(mkdirAll(state));
  ASSERT_FALSE(writeFile(joinPath(state, "arcadel.exe"), "plantado"));
  PSID users = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-545", &users));
  std::wstring w = widen(state);
  DWORD code =
      SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr);
  LocalFree(users);
  std::string owner;
  ASSERT_FALSE(ownerSidOf(state, owner));
  if (code != ERROR_SUCCESS || owner != sidUsers) GTEST_SKIP() << "the owner cannot be given to Users here";
  std::string who;
  ASSERT_FALSE(currentUserSid(who));
  LocalTime at;
  at.year = 2026, at.month = 12, at.day = 16, at.hour = 3, at.minute = 4, at.second = 5;
  std::vector<std::string> notes;
  ASSERT_FALSE(makeFoldersTrusted(stateFolders(state, joinPath(state, "temporal"), "", who), who, at, notes));
  std::string data;
  ASSERT_FALSE(readFile(joinPath(untrustedAside(state, at), "arcadel.exe"), data));
  EXPECT_EQ(data, "plantado");
  EXPECT_FALSE(pathExists(joinPath(state, "arcadel.exe")));
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_FALSE(ownerSidOf(state, owner));
  EXPECT_TRUE(trustedOwner(owner, who)) << owner;
}

namespace {

// Whether the list of path grants Everyone anything: Wine shows the Unix
// permissions of others that way, Windows a list entry.
bool everyoneHasARight(const std::string& path) { return daclOf(path).find(";;;WD)") != std::string::npos; }

Err setDacl(const std::string& path, const std::string& text) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(text).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return windowsError("ConvertStringSecurityDescriptorToSecurityDescriptor");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = widen(path);
  DWORD code =
      SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  return code ? windowsError("SetNamedSecurityInfo", path, code) : Err{};
}

}  // namespace

// A folder everyone may write in (Wine: mode 0777) is no folder of the
// program's own, whoever owns it: the facts name Everyone as a writer.
TEST(TrustWindows, EveryoneMayWrite) {
  TempDir t;
  ScopedEnv programData("ProgramData", t.path);
  ASSERT_FALSE(mkdirAll(stateDir()));
  ASSERT_FALSE(setDacl(stateDir(), "D:(A;OICI;FA;;;WD)"));
  FolderFacts facts;
  ASSERT_FALSE(folderFacts(stateDir(), facts));
  EXPECT_TRUE(facts.exists && facts.isDir && !facts.isLink);
  EXPECT_TRUE(facts.holdsRights);
  EXPECT_NE(std::find(facts.writers.begin(), facts.writers.end(), sidEveryone), facts.writers.end());
  Err e = checkStateDirectory();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("pueden escribir otros usuarios (S-1-1-0)"), std::string::npos) << e.text();
  // Its own list: trusted again.
  std::string user;
  ASSERT_FALSE(currentUserSid(user));
  ASSERT_FALSE(applyAccess(stateDir(), stateDirAccess(user)));
  EXPECT_FALSE(checkStateDirectory());
  // A file is not a folder, a missing one is missing.
  ASSERT_FALSE(writeFile(t / "archivo", "x"));
  ASSERT_FALSE(folderFacts(t / "archivo", facts));
  EXPECT_TRUE(facts.exists && !facts.isDir);
  ASSERT_FALSE(folderFacts(t / "no-existe", facts));
  EXPECT_FALSE(facts.exists);
}

// The list goes on to what lies inside through a walk of the program's own
// (Wine's TreeResetNamedSecurityInfoW changes nothing): every file and folder
// loses what others could do, except a file with a second name elsewhere,
// which is left as it is.
TEST(TrustWindows, WalkInsideSkipsFilesWithASecondName) {
  TempDir t;
  std::string dir = t / "Arcadel";
  ASSERT_FALSE(mkdirAll(joinPath(dir, "sub")));
  std::string linked = t / "enlazado.txt";
  for (const std::string& p : {joinPath(dir, "estado.json"), joinPath(dir, "sub\\x.bak"), linked}) {
    ASSERT_FALSE(writeFile(p, "x"));
    ASSERT_FALSE(setDacl(p, "D:(A;;FA;;;WD)"));
  }
  ASSERT_FALSE(setDacl(joinPath(dir, "sub"), "D:(A;OICI;FA;;;WD)"));
  ASSERT_TRUE(CreateHardLinkW(widen(joinPath(dir, "segundo-nombre")).c_str(), widen(linked).c_str(), nullptr));
  if (!everyoneHasARight(joinPath(dir, "estado.json"))) GTEST_SKIP() << "this system shows no list entries here";
  std::string user;
  ASSERT_FALSE(currentUserSid(user));
  ASSERT_FALSE(applyAccess(dir, stagingAccess(user)));
  for (const std::string& p : {dir, joinPath(dir, "sub"), joinPath(dir, "estado.json"), joinPath(dir, "sub\\x.bak")})
    EXPECT_FALSE(everyoneHasARight(p)) << p << ": " << daclOf(p);
  EXPECT_TRUE(everyoneHasARight(linked)) << daclOf(linked);
  EXPECT_TRUE(applyFileAccess(joinPath(dir, "segundo-nombre"), stateFileAccess(user)));
}

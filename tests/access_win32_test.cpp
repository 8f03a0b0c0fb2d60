// Windows only: the access lists as the system reads them.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include "access.h"
#include "osenv.h"
#include "test_util.h"
#include "wide_win32.h"

using namespace arcadel;

namespace {

std::string sidString(PSID sid) {
  wchar_t* s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return "?";
  std::string out = narrow(s);
  LocalFree(s);
  return out;
}

struct Entry {
  BYTE type, flags;
  ACCESS_MASK mask;
  std::string sid;
  bool operator==(const Entry& o) const { return type == o.type && flags == o.flags && mask == o.mask && sid == o.sid; }
};

}  // namespace

// The binary security descriptor that setup hands to Windows, entry by entry.
TEST(FolderAccessWindows, SecurityDescriptorBytes) {
  std::string user;
  ASSERT_FALSE(currentUserSid(user));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl(stateDirAccess(user))).c_str(),
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  EXPECT_TRUE(control & SE_DACL_PRESENT);
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  EXPECT_EQ(sidString(owner), "S-1-5-32-544");
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  std::vector<Entry> entries;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    entries.push_back({allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask,
                       sidString(reinterpret_cast<PSID>(&allowed->SidStart))});
  }
  LocalFree(sd);
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  const DWORD modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  EXPECT_EQ(entries, (std::vector<Entry>{
                         {ACCESS_ALLOWED_ACE_TYPE, inherit, FILE_ALL_ACCESS, "S-1-5-18"},
                         {ACCESS_ALLOWED_ACE_TYPE, inherit, FILE_ALL_ACCESS, "S-1-5-32-544"},
                         // This folder: list it and add files, nothing more.
                         {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | FILE_ADD_FILE, user},
                         // The files inside: modify (never the list or the owner).
                         {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, modify, user},
                     }));
  EXPECT_EQ(modify, rightsModify);
}

// The account database knows the current user by name, as it knows the SQL
// Server service account on a clinic's computer.
TEST(FolderAccessWindows, AccountNamesResolveToTheirSid) {
  std::string mine, byName;
  ASSERT_FALSE(currentUserSid(mine));
  Err e = lookupAccountSid(currentUserName(), byName);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(byName, mine);
}

// Wine keeps no access lists (it answers with the Unix permissions), so only
// the calls themselves can be shown here: owner and list are accepted.
TEST(FolderAccessWindows, ApplyingToAFolderOfOurOwn) {
  TempDir t;
  std::string user;
  ASSERT_FALSE(currentUserSid(user));
  ASSERT_FALSE(mkdirAll(t / "Arcadel\\temporal"));
  Err e = applyAccess(t / "Arcadel", stateDirAccess(user));
  EXPECT_FALSE(e) << e.text();
  e = applyAccess(t / "Arcadel\\temporal", stagingAccess(user));
  EXPECT_FALSE(e) << e.text();
  EXPECT_TRUE(applyAccess(t / "no-existe", stagingAccess(user)));
}

#include <gtest/gtest.h>

#include "access.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {
const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
}

// Owner Administrators; a protected list (nothing inherited from ProgramData)
// whose entries pass on to every file and folder inside.
TEST(FolderAccessLists, StateDirectoryAndStaging) {
  FolderAccess state = stateDirAccess(user);
  EXPECT_EQ(state.owner, "S-1-5-32-544");
  EXPECT_EQ(sddl(state),
            "O:S-1-5-32-544D:P"
            "(A;OICI;0x1f01ff;;;S-1-5-18)"     // SYSTEM: full
            "(A;OICI;0x1f01ff;;;S-1-5-32-544)"  // Administrators: full
            "(A;OICI;0x1f01ff;;;" + user + ")"  // the user who ran setup: full
            "(A;OICI;0x1200a9;;;S-1-5-32-545)");  // Users: read and execute, nothing else
  // The plain .bak files: no Users, and the owner left as the folder has it.
  FolderAccess staging = stagingAccess(user);
  EXPECT_EQ(staging.owner, "");
  EXPECT_EQ(sddl(staging), "D:P(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;OICI;0x1f01ff;;;" +
                               user + ")");
  for (const Grant& g : staging.grants) EXPECT_NE(g.sid, sidUsers);
}

// Virtual service accounts' SIDs as Windows derives them (published values).
TEST(AccountSids, ServiceAccountsFromTheirNames) {
  EXPECT_EQ(serviceSid("TrustedInstaller"), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(serviceSid("trustedinstaller"), serviceSid("TrustedInstaller"));
  EXPECT_EQ(serviceSid("MSSQLSERVER"), "S-1-5-80-3880718306-3832830129-1677859214-2598158968-1052248003");

  struct Case {
    const char* account;
    std::string sid;
  } cases[] = {
      {"NT Service\\MSSQL$INFOMED", serviceSid("MSSQL$INFOMED")},
      {"NT SERVICE\\MSSQLSERVER", "S-1-5-80-3880718306-3832830129-1677859214-2598158968-1052248003"},
      {"  nt service\\MSSQL$INFOMED ", serviceSid("MSSQL$INFOMED")},
      // Built-in accounts, which a Spanish Windows names in Spanish.
      {"NT AUTHORITY\\NETWORK SERVICE", "S-1-5-20"},
      {"NT AUTHORITY\\NetworkService", "S-1-5-20"},
      {"NT AUTHORITY\\Servicio de red", "S-1-5-20"},
      {"NT AUTHORITY\\LOCAL SERVICE", "S-1-5-19"},
      {"NT AUTHORITY\\Servicio local", "S-1-5-19"},
      {"LocalSystem", "S-1-5-18"},
  };
  for (const Case& c : cases) {
    std::string sid;
    Err e = accountSid(c.account, sid);
    ASSERT_FALSE(e) << c.account << ": " << e.text();
    EXPECT_EQ(sid, c.sid) << c.account;
  }
  // An account that no one knows has no SID (icacls then gets its name).
  std::string sid = "x";
  EXPECT_TRUE(accountSid("CLINICA-NO-EXISTE\\sqlsvc", sid));
  EXPECT_EQ(sid, "");
}

TEST(AccountSids, CurrentUser) {
  std::string sid;
  ASSERT_FALSE(currentUserSid(sid));
  EXPECT_TRUE(startsWith(sid, onWindows() ? "S-1-5-21-" : "S-1-22-1-")) << sid;
}

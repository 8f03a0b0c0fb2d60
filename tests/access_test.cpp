#include <gtest/gtest.h>

#include <algorithm>

#include "access.h"
#include "layout.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {
const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
}

// Every folder and file the program keeps, with its owner and complete list:
// protected where the program sets it (nothing inherited from ProgramData or
// Program Files, whose lists let users add files), inherited inside. Users
// appear only in the program folder; the user who ran setup may change only
// what the nightly run writes, and no one else has any right on an archive or
// a state file.
TEST(FolderAccessLists, EveryFolderAndFile) {
  const std::string sy = "0x1f01ff;;;S-1-5-18)", ba = "0x1f01ff;;;S-1-5-32-544)";
  const std::string O = "O:S-1-5-32-544";
  struct Case {
    const char* what;
    std::string actual, expected;
  } cases[] = {
      {"%ProgramFiles%\\Arcadel", sddl(programFolderAccess()),
       O + "D:P(A;OICI;" + sy + "(A;OICI;" + ba + "(A;OICI;0x1200a9;;;S-1-5-32-545)"},
      {"arcadel.exe, arcadel-silent.exe", inheritedSddl(programFolderAccess(), false),
       O + "D:AI(A;ID;" + sy + "(A;ID;" + ba + "(A;ID;0x1200a9;;;S-1-5-32-545)"},
      // The user may list the state directory and add files, but not add folders
      // or delete what others made: estado.json and the log are created there.
      {"%ProgramData%\\Arcadel", sddl(stateDirAccess(user)),
       O + "D:P(A;OICI;" + sy + "(A;OICI;" + ba + "(A;;0x1200ab;;;" + user + ")(A;OIIO;0x1301bf;;;" + user + ")"},
      {"estado.json, copia.log, copia.lock, historial.json", inheritedSddl(stateDirAccess(user), false),
       O + "D:AI(A;ID;" + sy + "(A;ID;" + ba + "(A;ID;0x1301bf;;;" + user + ")"},
      {"a folder someone else put in the state directory", inheritedSddl(stateDirAccess(user), true),
       O + "D:AI(A;OICIID;" + sy + "(A;OICIID;" + ba + "(A;OIIOID;0x1301bf;;;" + user + ")"},
      {"config.json, prueba.json, recuperacion.json, tarea.xml, quitar-acceso-arcadel.sql", sddl(stateFileAccess(user)),
       O + "D:P(A;;" + sy + "(A;;" + ba + "(A;;0x120089;;;" + user + ")"},
      {"temporal", sddl(stagingAccess(user)),
       O + "D:P(A;OICI;" + sy + "(A;OICI;" + ba + "(A;OICI;0x1301bf;;;" + user + ")"},
      {"a .bak file in temporal", inheritedSddl(stagingAccess(user), false),
       O + "D:AI(A;ID;" + sy + "(A;ID;" + ba + "(A;ID;0x1301bf;;;" + user + ")"},
      {"copias, and a destination folder that setup makes", sddl(destinationFolderAccess(user)),
       O + "D:P(A;OICI;" + sy + "(A;OICI;" + ba + "(A;OICI;0x1301bf;;;" + user + ")"},
      {"an archive", inheritedSddl(destinationFolderAccess(user), false),
       O + "D:AI(A;ID;" + sy + "(A;ID;" + ba + "(A;ID;0x1301bf;;;" + user + ")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;

  // The user never holds the rights that change a list or an owner, or that
  // delete what someone else put in a folder.
  for (const FolderAccess& a :
       {stateDirAccess(user), stateFileAccess(user), stagingAccess(user), destinationFolderAccess(user)})
    for (const Grant& g : a.grants) {
      EXPECT_NE(g.sid, sidUsers);
      EXPECT_NE(g.sid, sidEveryone);
      if (g.sid == user) {
        EXPECT_EQ(g.mask & (0x40000u | 0x80000u | 0x40u), 0u) << std::hex << g.mask;
      }
    }
}

// Which files of the state directory only an elevated command writes, and
// which the nightly run writes unelevated.
TEST(FolderAccessLists, AdministeredStateFiles) {
  std::vector<std::string> administered = administeredStateFiles();
  for (const char* name : {"config.json", "config.json.tmp", "prueba.json", "prueba.json.tmp", "recuperacion.json",
                           "tarea.xml", "quitar-acceso-arcadel.sql"})
    EXPECT_EQ(std::count(administered.begin(), administered.end(), name), 1) << name;
  for (const char* name :
       {"estado.json", "estado.json.tmp", "copia.log", "copia.log.1", "copia.lock", "historial.json"})
    EXPECT_EQ(std::count(administered.begin(), administered.end(), name), 0) << name;
}

// What a writer is: a table of the SIDs that may write without making a
// folder untrusted.
TEST(FolderAccessLists, AllowedWriters) {
  const std::string service = serviceSid("MSSQL$INFOMED");
  const struct {
    std::string sid;
    std::vector<std::string> also;
    bool allowed;
  } cases[] = {
      {"S-1-5-18", {}, true},
      {"S-1-5-32-544", {}, true},
      {user, {}, true},
      {toLower(user), {}, true},    // SIDs compare without regard to letter case
      {"S-1-3-0", {}, true},        // CREATOR OWNER: becomes whoever creates inside
      {"S-1-3-4", {}, true},        // OWNER RIGHTS
      {"S-1-5-32-545", {}, false},  // Users
      {"S-1-5-11", {}, false},      // Authenticated Users
      {"S-1-1-0", {}, false},       // Everyone
      {"S-1-5-21-1004336348-1177238915-682003330-1002", {}, false},
      {service, {}, false},
      {service, {service}, true},
      {"S-1-22-2-0", {}, false},  // Linux stand-in: the folder's group may write
  };
  for (const auto& c : cases) EXPECT_EQ(allowedWriter(c.sid, user, c.also), c.allowed) << c.sid;
  EXPECT_FALSE(allowedWriter(user, ""));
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

#include <gtest/gtest.h>

#include "access.h"
#include "backup_login.h"
#include "fake_tools.h"

using namespace arcadel;

// The account goes by its SID where one is known (a Spanish Windows names the
// built-in accounts in Spanish), else by name.
TEST(GrantModify, RunsIcaclsWithThreeArguments) {
  FakeTools fakes;
  ASSERT_FALSE(grantModify("/datos/Copias temporales", "NT Service\\MSSQL$INFOMED"));
  ASSERT_FALSE(grantModify("/datos", "NT AUTHORITY\\NETWORK SERVICE"));
  ASSERT_FALSE(grantModify("/datos", "CLINICA\\sqlsvc"));
  EXPECT_EQ(fakes.calls("icacls"),
            (std::vector<std::vector<std::string>>{
                {"/datos/Copias temporales", "/grant", "*" + serviceSid("MSSQL$INFOMED") + ":(OI)(CI)M"},
                {"/datos", "/grant", "*S-1-5-20:(OI)(CI)M"},
                {"/datos", "/grant", "CLINICA\\sqlsvc:(OI)(CI)M"}}));
}

TEST(GrantModify, Failures) {
  FakeTools fakes;
  {
    ScopedEnv code("FAKE_ICACLS_EXIT", "5");
    ScopedEnv out("FAKE_ICACLS_OUTPUT",
                  "\r\n\r\nNo se efectuó la asignación entre los nombres de cuenta y los "
                  "identificadores de seguridad.\r\n\r\n");
    EXPECT_EQ(grantModify("/datos", "NADIE").text(),
              "icacls: terminó con el código 5: No se efectuó la asignación entre los nombres de cuenta y los "
              "identificadores de seguridad.");
  }
  {
    ScopedEnv code("FAKE_ICACLS_EXIT", "2");
    ScopedEnv err("FAKE_ICACLS_STDERR", "sin acceso\n");
    EXPECT_EQ(grantModify("/datos", "NADIE").text(),
              "icacls: terminó con el código 2: sin acceso");  // standard error too
  }
  ScopedEnv noTools("PATH", fakes.records / "vacio");
  EXPECT_EQ(grantModify("/datos", "NADIE").text(), R"(icacls: exec: "icacls": executable file not found in $PATH)");
}

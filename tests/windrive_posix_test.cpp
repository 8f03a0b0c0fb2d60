/*
 * Checks that localPathOf maps C: paths, in either case, into drive_c of the Wine prefix, taken
 * from WINEPREFIX or else from .wine under HOME.
 */
#include <gtest/gtest.h>

#include "test_util.h"
#include "windrive.h"

using namespace arcadel;

TEST(WinDrive, DriveCIsTheWinePrefixDriveC) {
  {
    ScopedEnv prefix("WINEPREFIX", "/srv/wine");
    EXPECT_EQ(localPathOf("C:\\INFOMED\\BACKUP"), "/srv/wine/drive_c/INFOMED/BACKUP");
    EXPECT_EQ(localPathOf("c:\\Program Files\\Microsoft SQL Server\\MSSQL14.INFOMED\\MSSQL\\Backup"),
              "/srv/wine/drive_c/Program Files/Microsoft SQL Server/MSSQL14.INFOMED/MSSQL/Backup");
    // Other drives and network shares get an empty string, not a guessed path.
    EXPECT_EQ(localPathOf("D:\\COPIAS"), "");
    EXPECT_EQ(localPathOf("\\\\servidor\\copias"), "");
  }
  ScopedEnv prefix("WINEPREFIX", nullptr);
  ScopedEnv home("HOME", "/home/recepcion");
  EXPECT_EQ(localPathOf("C:\\TMP"), "/home/recepcion/.wine/drive_c/TMP");
}

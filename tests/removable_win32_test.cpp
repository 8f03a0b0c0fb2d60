#include <gtest/gtest.h>

#include "removable.h"

using namespace arcadel;

TEST(RemovableWin32, DiskOfAFolder) {
  EXPECT_EQ(diskRootOf("E:\\Copias\\Arcadel"), "E:\\");
  EXPECT_EQ(diskRootOf("e:\\"), "e:\\");
  EXPECT_EQ(diskRootOf("\\\\nas\\copias\\clinica"), "\\\\nas\\copias\\");
  EXPECT_EQ(diskRootOf("Copias"), "");
}

// Only a removable drive is ever dismounted: a share and a fixed disk are left as they are.
TEST(RemovableWin32, OnlyRemovableDrivesAreEjected) {
  std::string done = "x";
  Err e = ejectDisk("\\\\nas\\copias\\clinica", done);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "una carpeta de red no se expulsa");
  e = ejectDisk("C:\\ProgramData\\Arcadel\\copias", done);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Windows no cuenta C:\\ como disco extraíble (un disco duro USB suele ser fijo): no se expulsa");
  EXPECT_EQ(done, "");
}

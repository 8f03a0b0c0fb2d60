#include <gtest/gtest.h>

#include "removable.h"

using namespace arcadel;

// The stand-in: the folder that holds the second folder is its disk, and nothing is ejected.
TEST(RemovablePosix, TheHoldingFolderIsTheDisk) {
  EXPECT_EQ(diskRootOf("/media/usb/copias"), "/media/usb");
  std::string done;
  EXPECT_FALSE(ejectDisk("/media/usb/copias", done));
  EXPECT_EQ(done, "en Linux no se expulsa ningún disco (/media/usb se queda como está)");
}

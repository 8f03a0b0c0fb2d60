#include <gtest/gtest.h>

#include "paths.h"

using namespace arcadel;

TEST(Paths, WindowsRules) {
  struct Case {
    std::string in, clean, base, dir;
  } cases[] = {
      {"C:\\Imagenes\\Rx", "C:\\Imagenes\\Rx", "Rx", "C:\\Imagenes"},
      {"C:/a//b/./c/../d", "C:\\a\\b\\d", "d", "C:\\a\\b"},
      {"D:\\", "D:\\", "\\", "D:\\"},
      {"D:", "D:.", "\\", "D:."},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\x", "x", "\\\\srv\\share\\"},
      {"a\\..\\..\\b", "..\\b", "b", ".."},
      {"", ".", ".", "."},
      {"C:\\Datos\\", "C:\\Datos", "Datos", "C:\\Datos"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winpath::clean(c.in), c.clean) << c.in;
    EXPECT_EQ(winpath::base(c.in), c.base) << c.in;
    EXPECT_EQ(winpath::dir(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(winpath::join("C:\\ProgramData", "Arcadel"), "C:\\ProgramData\\Arcadel");
  EXPECT_TRUE(winpath::isAbs("C:\\x"));
  EXPECT_TRUE(winpath::isAbs("d:/x"));
  EXPECT_TRUE(winpath::isAbs("\\\\srv\\share"));
  EXPECT_FALSE(winpath::isAbs("C:x"));
  EXPECT_FALSE(winpath::isAbs("\\x"));
  EXPECT_FALSE(winpath::isAbs("Copias"));
}

TEST(Paths, PosixRules) {
  EXPECT_EQ(posixpath::clean("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(posixpath::clean("../x/.."), "..");
  EXPECT_EQ(posixpath::base("/srv/rx/"), "rx");
  EXPECT_EQ(posixpath::base("/"), "/");
  EXPECT_EQ(posixpath::dir("/srv/rx"), "/srv");
  EXPECT_EQ(posixpath::join("/var/lib", "Arcadel"), "/var/lib/Arcadel");
  EXPECT_TRUE(posixpath::isAbs("/x"));
  EXPECT_FALSE(posixpath::isAbs("x"));
}

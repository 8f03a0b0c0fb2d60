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

// Whether a folder lies inside another: the backup must recognise its own
// folders inside a folder the clinic chose, however the paths are written.
TEST(Paths, Within) {
  struct Case {
    bool windows;
    const char *path, *dir;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {true, "C:\\ProgramData\\Arcadel\\copias", "C:\\ProgramData", true},
           {true, "c:/programdata/ARCADEL/copias/", "C:\\ProgramData\\Arcadel", true},  // letter case, separators
           {true, "C:\\ProgramData", "C:\\ProgramData\\", true},
           {true, "C:\\ProgramData2\\Arcadel", "C:\\ProgramData", false},  // a longer name, not a subfolder
           {true, "C:\\Datos\\..\\ProgramData\\x", "C:\\ProgramData", true},
           {true, "D:\\ProgramData\\x", "C:\\ProgramData", false},
           {true, "C:\\cualquiera", "C:\\", true},  // a drive root holds everything on it
           {false, "/srv/Arcadel/copias", "/srv", true},
           {false, "/srv/arcadel", "/srv/Arcadel", false},  // letter case counts
           {false, "/srv2", "/srv", false},
           {false, "/srv/x/../../etc", "/srv", false},
           {false, "/home/x", "/", true},
       }) {
    bool got = c.windows ? winpath::within(c.path, c.dir) : posixpath::within(c.path, c.dir);
    EXPECT_EQ(got, c.want) << c.path << " in " << c.dir;
  }
}

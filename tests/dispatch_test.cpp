#include <gtest/gtest.h>

#include "commands.h"
#include "text.h"

using namespace arcadel;

// Where Windows cannot keep the program from loading libraries from its own
// folder, no command runs: the nightly run says why in its log, a double
// click keeps the window open to be read.
TEST(Dispatch, RefusalWithoutSafeLibraries) {
  struct Case {
    Args args;
    bool log, pause;
  } cases[] = {
      {{}, false, true},
      {{"ahora"}, true, false},
      {{"now"}, true, false},
      {{"instalar", "--pausa"}, false, true},
      {{"desinstalar", "-pausa"}, false, true},
      {{"estado"}, false, false},
      {{"version"}, false, false},
      {{"--pausa"}, false, false},
  };
  for (const Case& c : cases) {
    LibraryRefusal r = libraryRefusal(c.args);
    EXPECT_EQ(r.log, c.log) << join(c.args, " ");
    EXPECT_EQ(r.pause, c.pause) << join(c.args, " ");
    EXPECT_TRUE(startsWith(r.text, "ERROR: ")) << r.text;
    EXPECT_TRUE(contains(r.text, "KB2533623")) << r.text;
    EXPECT_FALSE(contains(r.text, "\n"));
  }
}

// The Linux stand-ins of the elevation test and prompt, with the fake runas.
#include <gtest/gtest.h>
#include <unistd.h>

#include "elevation.h"
#include "fake_tools.h"
#include "program.h"

using namespace arcadel;

TEST(ElevationStandIn, EffectiveRootOrTheOverride) {
  {
    ScopedEnv unset("ARCADEL_ELEVATED", nullptr);
    EXPECT_EQ(isElevated(), ::geteuid() == 0);
  }
  for (const char* bad : {"", "si", "2"}) {
    ScopedEnv odd("ARCADEL_ELEVATED", bad);
    EXPECT_EQ(isElevated(), ::geteuid() == 0) << bad;
  }
  ScopedEnv no("ARCADEL_ELEVATED", "0");
  EXPECT_FALSE(isElevated());
  ScopedEnv yes("ARCADEL_ELEVATED", "1");
  EXPECT_TRUE(isElevated());
}

TEST(ElevationStandIn, RelaunchThroughThePrompt) {
  FakeTools fakes;
  std::string exe;
  ASSERT_FALSE(executablePath(exe));
  std::vector<std::string> args{"instalar", "--pausa", "--carpeta", "/srv/Copias de Gesden\\", "--pausa", "a\"b", ""};
  ASSERT_FALSE(relaunchElevated(args));
  std::string params = R"(instalar --pausa --carpeta "/srv/Copias de Gesden\\" --pausa a\"b "")";
  ASSERT_EQ(fakes.calls("runas"), (std::vector<std::vector<std::string>>{{exe, params, dirName(exe)}}));

  // The user answers no: the shell's error 1223.
  {
    ScopedEnv code("FAKE_RUNAS_EXIT", "1"), out("FAKE_RUNAS_OUTPUT", "1223\r\n");
    Err e = relaunchElevated({"instalar"});
    EXPECT_TRUE(isError(e, errUACDeclined)) << e.text();
    EXPECT_EQ(e.text(), "permiso de administrador rechazado");
  }
  {
    ScopedEnv code("FAKE_RUNAS_EXIT", "1"), out("FAKE_RUNAS_OUTPUT", "1155\n");
    Err e = relaunchElevated({"instalar"});
    EXPECT_FALSE(isError(e, errUACDeclined));
    EXPECT_EQ(e.text(), "runas: terminó con el código 1: 1155");
  }
  // No prompt at all: the start error.
  ScopedEnv path("PATH", "/nonexistent");
  Err e = relaunchElevated({"instalar"});
  EXPECT_NE(e.text().find("executable file not found"), std::string::npos) << e.text();
}

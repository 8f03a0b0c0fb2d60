// Google Drive for desktop detection and opening a web page, with the fake
// tasklist and rundll32 of tests/fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop.h"
#include "fake_tools.h"

using namespace arcadel;

namespace {

using Calls = std::vector<std::vector<std::string>>;
const std::vector<std::string> tasklistArgs{"/FI", "IMAGENAME eq GoogleDriveFS.exe", "/NH"};

struct DesktopEnv {
  FakeTools fakes;
  TempDir base;
  ScopedEnv files{"ProgramFiles", base / "Program Files (x86)"};
  ScopedEnv files64{"ProgramW6432", base / "Program Files"};
};

}  // namespace

TEST(DriveForDesktop, TheFolderInEitherProgramFiles) {
  for (const char* var : {"ProgramFiles", "ProgramW6432"}) {
    DesktopEnv env;
    must(mkdirAll(joinPath(joinPath(joinPath(getEnv(var), "Google"), "Drive File Stream"), "95.0.1.0")));
    EXPECT_TRUE(driveForDesktopInstalled()) << var;
    EXPECT_EQ(env.fakes.calls("tasklist"), Calls{}) << var;
  }
}

TEST(DriveForDesktop, TheRunningProcess) {
  struct Case {
    const char* output;
    const char* exitCode;
    bool want;
  } cases[] = {
      {"\r\ngoogledrivefs.EXE              4120 Console                    1    98.304 KB\r\n", "0", true},
      {"GoogleDriveFS.exe 4120 Console 1 98.304 KB\r\nGoogleDriveFS.exe 4188 Console 1 12.000 KB\r\n", "0", true},
      {"INFORMACIÓN: no hay tareas ejecutándose que coincidan con los criterios especificados.\r\n", "0", false},
      {"GoogleDriveFS.exe\r\n", "1", false},
  };
  for (const Case& c : cases) {
    DesktopEnv env;
    ScopedEnv out("FAKE_TASKLIST_OUTPUT", c.output), code("FAKE_TASKLIST_EXIT", c.exitCode);
    EXPECT_EQ(driveForDesktopInstalled(), c.want) << c.output;
    EXPECT_EQ(env.fakes.calls("tasklist"), Calls{tasklistArgs});
  }
  // Without the 32-bit variable (32-bit Windows) and without tasklist at all.
  DesktopEnv env;
  ScopedEnv unset("ProgramW6432", nullptr), path("PATH", "/nonexistent");
  EXPECT_FALSE(driveForDesktopInstalled());
}

TEST(OpenURL, StartsTheHandlerWithoutWaiting) {
  DesktopEnv env;
  std::string url = "https://www.google.com/intl/es/drive/download/";
  ASSERT_FALSE(openURL(url));
  // The call is recorded once the detached fake has run.
  for (int i = 0; i < 400 && !endsWith(env.fakes.fileSoFar("rundll32.calls"), "\n"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(env.fakes.calls("rundll32"), (Calls{{"url.dll,FileProtocolHandler", url}}));
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_TRUE(openURL(url));
}

#include <gtest/gtest.h>
#include <windows.h>

#include "fs.h"
#include "test_util.h"
#include "text.h"
#include "uninstall.h"
#include "wide_win32.h"

using namespace arcadel;

// The command text names the paths only as variables: one fixed text, whatever they hold.
TEST(SelfDeleteWin32, CommandTextHoldsNoPath) {
  std::vector<std::string> targets = {"C:\\R&D ^100%\\arcadel.exe", "C:\\R&D ^100%\\arcadel-silent.exe",
                                      "C:\\R&D ^100%\\arcadel.exe"};
  DetachedStart d = selfDeleteProcess(targets, "C:\\ProgramData\\Arcadel");
  EXPECT_EQ(d.program, "cmd.exe");
  EXPECT_EQ(d.commandLine,
            "cmd.exe /c \"ping 127.0.0.1 -n 4 > nul & del /f /q \"%ARCADEL_BORRAR_1%\" 2> nul & del /f /q "
            "\"%ARCADEL_BORRAR_2%\" 2> nul & del /f /q \"%ARCADEL_BORRAR_3%\" 2> nul & rmdir \"%ARCADEL_CARPETA%\" "
            "2> nul\"");
  EXPECT_EQ(d.env, (std::vector<std::string>{"ARCADEL_BORRAR_1=C:\\R&D ^100%\\arcadel.exe",
                                             "ARCADEL_BORRAR_2=C:\\R&D ^100%\\arcadel-silent.exe",
                                             "ARCADEL_BORRAR_3=C:\\R&D ^100%\\arcadel.exe",
                                             "ARCADEL_CARPETA=C:\\ProgramData\\Arcadel"}));
  EXPECT_EQ(d.creationFlags, uint32_t(CREATE_NO_WINDOW | DETACHED_PROCESS));
  EXPECT_EQ(d.workDir, "C:\\ProgramData");
}

// A state file that another process holds open without sharing deletion gets
// its own line with the system's message; the others still go.
TEST(UninstallFilesWin32, FileHeldByAnotherProcess) {
  TempDir t;
  for (const std::string& name : stateFileNames()) ASSERT_FALSE(writeFile(t / name, "x"));
  HANDLE h = CreateFileW(widen(t / "copia.log").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<step> steps;
  bool ok = removeStateFiles(t.path, steps);
  CloseHandle(h);
  EXPECT_FALSE(ok);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].what, t / "copia.log");
  EXPECT_TRUE(startsWith(steps[0].result, "ERROR: remove " + (t / "copia.log") + ": ")) << steps[0].result;
  for (const std::string& name : stateFileNames()) EXPECT_TRUE(name == "copia.log" || !pathExists(t / name)) << name;
}

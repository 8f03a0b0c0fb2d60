#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "fs.h"
#include "osenv.h"
#include "test_util.h"
#include "text.h"
#include "uninstall.h"
#include "wide_win32.h"

using namespace arcadel;

// The command text names the paths only as variables: one fixed text, whatever
// they hold. cmd.exe and ping come from the system folder, and cmd is told not
// to look for programs in its current folder, which is the system folder too.
TEST(SelfDeleteWin32, CommandTextHoldsNoPath) {
  std::vector<std::string> targets = {"C:\\R&D ^100%\\arcadel.exe", "C:\\R&D ^100%\\arcadel-silent.exe"};
  DetachedStart d = selfDeleteProcess(targets, {"C:\\Program Files\\Arcadel", "C:\\ProgramData\\Arcadel"});
  std::string system;
  ASSERT_FALSE(systemFolder(system));
  EXPECT_EQ(d.program, "cmd.exe");
  EXPECT_EQ(d.commandLine, windowsSelfDeleteCommandLine({"ARCADEL_BORRAR_1", "ARCADEL_BORRAR_2"},
                                                        {"ARCADEL_CARPETA_1", "ARCADEL_CARPETA_2"}, "ARCADEL_PING"));
  EXPECT_EQ(d.env,
            (std::vector<std::string>{
                "ARCADEL_BORRAR_1=C:\\R&D ^100%\\arcadel.exe", "ARCADEL_BORRAR_2=C:\\R&D ^100%\\arcadel-silent.exe",
                "ARCADEL_CARPETA_1=C:\\Program Files\\Arcadel", "ARCADEL_CARPETA_2=C:\\ProgramData\\Arcadel",
                "ARCADEL_PING=" + system + "\\PING.EXE", "NoDefaultCurrentDirectoryInExePath=1"}));
  EXPECT_EQ(d.creationFlags, uint32_t(CREATE_NO_WINDOW));
  EXPECT_EQ(d.workDir, system);
}

// A state file that another process holds open without sharing deletion gets
// its own line with the system's message; the others still go.
TEST(UninstallFilesWin32, FileHeldByAnotherProcess) {
  TempDir t;
  for (const std::string& name : stateFileNames()) ASSERT_FALSE(writeFile(t / name, "x"));
  HANDLE h = CreateFileW(widen(t / "copia.log").c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<step> steps;
  bool ok = removeStateFiles(t.path, steps);
  CloseHandle(h);
  EXPECT_FALSE(ok);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].what, t / "copia.log");
  EXPECT_TRUE(startsWith(steps[0].result, "ERROR: no se pudo borrar " + (t / "copia.log") + ": ")) << steps[0].result;
  for (const std::string& name : stateFileNames()) EXPECT_TRUE(name == "copia.log" || !pathExists(t / name)) << name;
}

// A target still held by another process when the first del runs (as an
// antivirus reads a program that has just ended) goes at the second try.
TEST(SelfDeleteWin32, FileHeldAtTheFirstTryGoesAtTheSecond) {
  TempDir t;
  std::string dir = t / "Arcadel";
  ASSERT_FALSE(mkdirAll(dir));
  std::vector<std::string> targets = {joinPath(dir, "arcadel.exe"), joinPath(dir, "arcadel-silent.exe")};
  for (const std::string& p : targets) ASSERT_FALSE(writeFile(p, "x"));
  HANDLE h = CreateFileW(widen(targets[0]).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(startDetached(selfDeleteProcess(targets, {dir})));
  // Past the first try: the free sibling has gone, the held file is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_FALSE(pathExists(targets[1]));
  EXPECT_TRUE(pathExists(targets[0]));
  CloseHandle(h);
  while (pathExists(dir) && std::chrono::steady_clock::now() - start < std::chrono::seconds(40))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pathExists(targets[0]));
  EXPECT_FALSE(pathExists(dir));
}

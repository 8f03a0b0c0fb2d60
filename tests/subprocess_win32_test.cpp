#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "subprocess.h"
#include "test_util.h"
#include "text.h"
#include "wide_win32.h"

using namespace arcadel;

TEST(RunProcessWin32, SystemToolsByName) {
  for (const char* name : {"cmd", "cmd.exe", "CMD.EXE"}) {
    ProcessResult r;
    Err e = runProcess(name, {"/c", "echo hola& echo mal 1>&2& exit 3"}, Output::Combined, r);
    EXPECT_EQ(e.text(), "exit status 3") << name;
    EXPECT_EQ(r.output, "hola\r\nmal \r\n") << name;
    EXPECT_EQ(r.exitCode, 3) << name;
  }
}

// Neither the current folder nor a batch file on PATH serves a bare name.
TEST(RunProcessWin32, LookupSkipsCurrentFolderAndBatchFiles) {
  TempDir t;
  ASSERT_FALSE(writeFile(t / "arcadel-lote.bat", "@echo lote\r\n"));
  ASSERT_FALSE(writeFile(t / "arcadel-aqui.exe", "MZ"));
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(widen(t.path).c_str()));
  std::string out;
  Err lote, aqui;
  {
    ScopedEnv path("PATH", t.path + ";" + getEnv("PATH"));
    lote = runCombined("arcadel-lote", {}, out);
  }
  aqui = runCombined("arcadel-aqui", {}, out);
  SetCurrentDirectoryW(old);
  EXPECT_EQ(lote.text(), R"(exec: "arcadel-lote": executable file not found in %PATH%)");
  EXPECT_EQ(aqui.text(), R"(exec: "arcadel-aqui": executable file not found in %PATH%)");
}

// A process the child leaves running keeps the pipe open (as Wine's services
// do after the first schtasks); the child's end is what counts.
TEST(RunProcessWin32, GrandchildHoldingThePipeIsNotAwaited) {
  std::string child = testChild();
  ASSERT_EQ(child.find(' '), std::string::npos) << "the command below does not quote the path";
  TempDir t;
  auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_FALSE(runCombined("cmd.exe", {"/c", "start /b " + child + " touch " + (t / "x") + " 4000& echo hola"}, out));
  EXPECT_EQ(trimSpace(out), "hola");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  // Let the grandchild finish before its folder goes.
  for (int i = 0; i < 200 && !pathExists(t / "x"); i++) Sleep(50);
}

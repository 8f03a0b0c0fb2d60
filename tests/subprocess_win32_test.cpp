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
    EXPECT_EQ(e.text(), "terminó con el código 3") << name;
    EXPECT_EQ(r.output, "hola\r\nmal \r\n") << name;
    EXPECT_EQ(r.exitCode, 3) << name;
  }
}

// A bare name is a system program, taken from the system folder: neither a
// "cmd.exe" planted in the current folder or first on PATH, nor a batch file,
// serves it.
TEST(RunProcessWin32, SystemToolsOnlyFromTheSystemFolder) {
  TempDir t;
  std::string child;
  ASSERT_FALSE(readFile(testChild(), child));
  ASSERT_FALSE(writeFile(t / "cmd.exe", child));
  ASSERT_FALSE(writeFile(t / "arcadel-lote.bat", "@echo lote\r\n"));
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(widen(t.path).c_str()));
  std::string out, lote;
  Err cmd, loteErr;
  {
    ScopedEnv path("PATH", t.path + ";" + getEnv("PATH"));
    cmd = runCombined("cmd", {"/c", "echo sistema"}, out);
    loteErr = runCombined("arcadel-lote", {}, lote);
  }
  SetCurrentDirectoryW(old);
  EXPECT_FALSE(cmd) << cmd.text();
  EXPECT_EQ(out, "sistema\r\n");
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_EQ(loteErr.text(),
            R"(exec: "arcadel-lote": executable file not found in )" + narrow(std::wstring_view(system, n)));
}

// The system tools write in the OEM code page; their output arrives as UTF-8.
// A program given by its path is left as it writes.
TEST(RunProcessWin32, SystemToolOutputFromTheOemCodePage) {
  std::string out;
  ASSERT_FALSE(runCombined("cmd", {"/c", "echo Tarea creó ñ"}, out));
  EXPECT_EQ(out, "Tarea creó ñ\r\n");
  ASSERT_FALSE(runCombined(testChild(), {"out", "creó", "", "0"}, out));
  EXPECT_EQ(out, "creó");
  // The conversion itself, with Spanish Windows's OEM code page 850.
  EXPECT_EQ(fromCodePage("cre\xA2 \xA4 Espa\xA4"
                         "a",
                         850),
            "creó ñ España");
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

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "subprocess.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

std::string argLines(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += quote(a) + "\n";
  return out;
}

bool waitForFile(const std::string& path, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pathExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct QuoteCase {
  std::string arg, quoted;
};

const std::vector<QuoteCase> quoteCases = {
    {"", R"("")"},
    {"abc", "abc"},
    {"/grant", "/grant"},
    {"a b", R"("a b")"},
    {"a\tb", "\"a\tb\""},
    {R"(a"b)", R"(a\"b)"},
    {R"(")", R"(\")"},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(C:\dir\file)", R"(C:\dir\file)"},
    {R"(C:\dir\)", R"(C:\dir\)"},                         // no quotes around it: the end stays as it is
    {R"(C:\Copias Gesden\)", R"("C:\Copias Gesden\\")"},  // doubled before the closing quote
    {R"(C:\a b\\)", R"("C:\a b\\\\")"},
    {R"(a\"b)", R"(a\\\"b)"},  // backslash before a quote doubled, quote escaped
    {R"(a\\"b c)", R"("a\\\\\"b c")"},
    {R"(\\server\share)", R"(\\server\share)"},
    {"ñandú €", "\"ñandú €\""},
    {"usuario:(OI)(CI)M", "usuario:(OI)(CI)M"},
};

}  // namespace

TEST(WindowsQuoting, Table) {
  for (const QuoteCase& c : quoteCases) EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << quote(c.arg);
}

TEST(WindowsQuoting, JoinsWithBlanks) {
  EXPECT_EQ(joinWindowsArgs({"instalar", "--pausa", "--carpeta", R"(D:\Copias de Gesden\)"}),
            R"(instalar --pausa --carpeta "D:\Copias de Gesden\\")");
  EXPECT_EQ(joinWindowsArgs({}), "");
}

TEST(WindowsQuoting, SplitGivesTheArgumentsBack) {
  std::vector<std::string> args{R"(C:\Program Files\x.exe)"};
  for (const QuoteCase& c : quoteCases) args.push_back(c.arg);
  EXPECT_EQ(splitWindowsCommandLine(joinWindowsArgs(args)), args);
}

TEST(WindowsQuoting, SplitRules) {
  using V = std::vector<std::string>;
  // The program name: quotes delimit it, backslashes are plain.
  EXPECT_EQ(splitWindowsCommandLine(R"("C:\a b\\x.exe" y)"), (V{R"(C:\a b\\x.exe)", "y"}));
  EXPECT_EQ(splitWindowsCommandLine("  prog\t a  b "), (V{"prog", "a", "b"}));
  EXPECT_EQ(splitWindowsCommandLine(R"(p a\\\"b "c d"e \\ "")"), (V{"p", R"(a\"b)", "c de", R"(\\)", ""}));
  EXPECT_EQ(splitWindowsCommandLine(R"(p "a""b")"), (V{"p", R"(a"b)"}));
  EXPECT_EQ(splitWindowsCommandLine(R"(cmd.exe /c "ping -n 4 > nul & del /f /q "C:\x y" 2> nul")"),
            (V{"cmd.exe", "/c", "ping -n 4 > nul & del /f /q C:\\x", "y 2> nul"}));
  EXPECT_EQ(splitWindowsCommandLine("   "), V{});
}

// A tool's output reaches one line of the log: its lines joined, and nothing
// in it (a file name that another program printed) may start a line of its own.
TEST(ToolError, OutputOnOneLine) {
  Err exit5 = newError("terminó con el código 5");
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      {"\r\n\r\n  Acceso denegado.\r\n\r\n", "icacls: terminó con el código 5: Acceso denegado."},
      {"C:\\Datos\\x: Acceso denegado.\r\nSe procesaron 0 archivos; error en 1\r\n",
       "icacls: terminó con el código 5: C:\\Datos\\x: Acceso denegado. Se procesaron 0 archivos; error en 1"},
      {"C:\\Datos\\fal\rso\x1b[2K.jpg: Acceso denegado.",
       "icacls: terminó con el código 5: \"C:\\\\Datos\\\\fal\\rso\\x1b[2K.jpg: Acceso denegado.\""},
      {"", "icacls: terminó con el código 5"},
      {" \r\n\t\r\n", "icacls: terminó con el código 5"},
  };
  for (const Case& c : cases) {
    Err e = toolError("icacls", exit5, c.output);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_TRUE(isError(e, exit5));
  }
}

// The arguments reach the child exactly: on Windows through the quoting and
// the child's own command-line parsing.
TEST(RunProcess, ArgumentsArriveOneByOne) {
  std::vector<std::string> args{"args"};
  for (const QuoteCase& c : quoteCases) args.push_back(c.arg);
  args.push_back("a & b | c > d");  // no shell in between
  std::string out;
  ASSERT_FALSE(runCombined(testChild(), args, out)) << out;
  EXPECT_EQ(out, argLines(std::vector<std::string>(args.begin() + 1, args.end())));
}

TEST(RunProcess, OutputModes) {
  struct Case {
    Output mode;
    std::string want;
  };
  for (const Case& c : {Case{Output::Combined, "123"}, Case{Output::StdoutOnly, "13"}, Case{Output::Discard, ""}}) {
    ProcessResult r;
    r.output = "old";
    EXPECT_FALSE(runProcess(testChild(), {"interleave"}, c.mode, r));
    EXPECT_EQ(r.output, c.want);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(RunProcess, NonZeroExitIsAnError) {
  ProcessResult r;
  Err e = runProcess(testChild(), {"out", "\nsalida\n", "  error\n\n", "5"}, Output::Combined, r);
  EXPECT_EQ(e.text(), "terminó con el código 5");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.output, "\nsalida\n  error\n\n");
  EXPECT_EQ(toolError("icacls", e, r.output).text(), "icacls: terminó con el código 5: salida error");
}

TEST(RunProcess, MissingProgramIsAStartError) {
  TempDir t;
  for (const std::string& program : {std::string("arcadel-no-existe"), t / "no-existe"}) {
    ProcessResult r;
    Err e = runProcess(program, {"x"}, Output::Combined, r);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("no-existe"), std::string::npos) << e.text();
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.output, "");
    std::string out = "old";
    EXPECT_TRUE(runCombined(program, {}, out));
    EXPECT_EQ(out, "");
  }
  ProcessResult r;
  std::string message = runProcess("arcadel-no-existe", {}, Output::Discard, r).text();
  if (onWindows())
    EXPECT_TRUE(startsWith(message, R"(exec: "arcadel-no-existe": executable file not found in )") &&
                endsWith(toLower(message), "\\system32"))
        << message;
  else EXPECT_EQ(message, R"(exec: "arcadel-no-existe": executable file not found in $PATH)");
}

// A bare name is a system tool. On Linux it is looked up on PATH, where the
// tests put their stand-ins; on Windows only the system folder counts.
TEST(RunProcess, BareNamesAreSystemTools) {
  TempDir t;
  std::string child, name = onWindows() ? "arcadel-herramienta.exe" : "arcadel-herramienta";
  ASSERT_FALSE(readFile(testChild(), child));
  ASSERT_FALSE(writeFile(t / name, child, 0755));
  ScopedEnv path("PATH", t.path + (onWindows() ? ";" : ":") + getEnv("PATH"));
  std::string out;
  Err e = runCombined("arcadel-herramienta", {"args", "x y"}, out);
  if (onWindows()) {
    EXPECT_TRUE(e);
  } else {
    ASSERT_FALSE(e) << out;
    EXPECT_EQ(out, argLines({"x y"}));
  }
}

// Output far beyond a pipe's buffer on both streams: read while the child runs.
TEST(RunProcess, LargeOutputDoesNotBlock) {
  const size_t n = 3 * 1024 * 1024 + 17;
  std::string out;
  ASSERT_FALSE(runCombined(testChild(), {"spam", std::to_string(n)}, out));
  ASSERT_EQ(out.size(), 2 * n);
  EXPECT_EQ(size_t(std::count(out.begin(), out.end(), 'o')), n);
  EXPECT_EQ(out.substr(0, 4096), std::string(4096, 'o'));
  EXPECT_EQ(out.substr(4096, 4096), std::string(4096, 'e'));
}

TEST(RunProcess, StandardInputIsEmpty) {
  std::string out;
  ASSERT_FALSE(runCombined(testChild(), {"stdin"}, out));
  EXPECT_EQ(out, "stdin 0");
}

// The copy password of an unattended setup never reaches an outside tool; the
// rest of the environment does.
TEST(RunProcess, ChildrenDoNotGetTheCopyPassword) {
  ScopedEnv secret{"COPIA_CONTRASENA", "Clave-de-las-copias-2026"};
  ScopedEnv other{"ARCADEL_PRUEBA_ENTORNO", "sí"};
  std::string out;
  ASSERT_FALSE(runCombined(testChild(), {"env", "COPIA_CONTRASENA", "ARCADEL_PRUEBA_ENTORNO", "PATH"}, out));
  EXPECT_EQ(out.find("COPIA_CONTRASENA"), std::string::npos) << out;
  EXPECT_NE(out.find("ARCADEL_PRUEBA_ENTORNO=sí\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH="), std::string::npos) << out;

  std::vector<std::string> env = childEnvironment({"EXTRA=1", "ARCADEL_PRUEBA_ENTORNO=no"});
  EXPECT_EQ(std::count(env.begin(), env.end(), "EXTRA=1"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "ARCADEL_PRUEBA_ENTORNO=no"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "ARCADEL_PRUEBA_ENTORNO=sí"), 0);
  EXPECT_TRUE(std::is_sorted(env.begin(), env.end(), [](const std::string& a, const std::string& b) {
    return toUpper(a.substr(0, a.find('=', 1))) < toUpper(b.substr(0, b.find('=', 1)));
  }));
}

TEST(StartDetached, ReturnsWithoutWaiting) {
  TempDir t;
  struct Case {
    const char* name;
    DetachedStart d;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"args", {testChild(), {"touch", t / "hecho 1", "1500"}, "", detachedProcess | createNoWindow, "", {}}});
  // A complete command line, used as it is.
  std::string line = quoteWindowsArg(testChild()) + " touch " + quoteWindowsArg(t / "hecho 2") + " 1500";
  cases.push_back({"line", {testChild(), {"ignored"}, line, detachedProcess | createNoWindow, t.path, {}}});
  for (Case& c : cases) {
    std::string target = c.d.commandLine.empty() ? c.d.args[1] : t / "hecho 2";
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(startDetached(c.d)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200)) << c.name;
    EXPECT_FALSE(pathExists(target)) << c.name;
    ASSERT_TRUE(waitForFile(target, 30)) << c.name;
    std::string data;
    for (int i = 0; i < 100 && data != "hecho"; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      must(readFile(target, data));
    }
    EXPECT_EQ(data, "hecho") << c.name;
  }
  EXPECT_TRUE(startDetached({"arcadel-no-existe", {}, "", 0, "", {}}));
}

// Variables of the child's own come on top of what every child gets, and
// reach it exactly as given.
TEST(StartDetached, ChildGetsItsOwnVariables) {
  TempDir t;
  ScopedEnv secret("COPIA_CONTRASENA", "secreta");
  ScopedEnv shadowed("ARCADEL_PRUEBA_ENTORNO", "del padre");
  DetachedStart d{testChild(), {"envto", t / "env", "ARCADEL_X", "ARCADEL_PRUEBA_ENTORNO", "COPIA_CONTRASENA", "PATH"},
                  "",          detachedProcess | createNoWindow,
                  "",          {}};
  d.env = {"ARCADEL_X=C:\\R&D ^100% \"x\" %PATH%", "ARCADEL_PRUEBA_ENTORNO=del hijo"};
  ASSERT_FALSE(startDetached(d));
  ASSERT_TRUE(waitForFile(t / "env", 30));
  std::string data;
  for (int i = 0; i < 100 && !contains(data, "PATH="); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    must(readFile(t / "env", data));
  }
  EXPECT_TRUE(startsWith(data, "ARCADEL_X=C:\\R&D ^100% \"x\" %PATH%\nARCADEL_PRUEBA_ENTORNO=del hijo\nPATH=")) << data;
  EXPECT_FALSE(contains(data, "COPIA_CONTRASENA")) << data;
}

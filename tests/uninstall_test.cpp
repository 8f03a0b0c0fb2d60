#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fs.h"
#include "layout.h"
#include "osenv.h"
#include "paths.h"
#include "test_util.h"
#include "text.h"
#include "uninstall.h"

using namespace arcadel;

TEST(UninstallReport, LinesArePaddedByCodePoints) {
  struct Case {
    step s;
    std::string line;
  } cases[] = {
      {{"Tarea de cada noche", "borrada"}, "  Tarea de cada noche" + std::string(33, ' ') + " borrada\n"},
      // Multi-byte letters count once each.
      {{"Entrada en Configuración › Aplicaciones", "no existía"},
       "  Entrada en Configuración › Aplicaciones" + std::string(13, ' ') + " no existía\n"},
      {{std::string(52, 'x'), "ok"}, "  " + std::string(52, 'x') + " ok\n"},
      // A longer text is printed whole, with the one blank after it, while the line fits.
      {{"/ProgramData/Arcadel/una carpeta larga/copia.log", "ERROR: ocupado"},
       "  /ProgramData/Arcadel/una carpeta larga/copia.log" + std::string(4, ' ') + " ERROR: ocupado\n"},
      {{"/ProgramData/Arcadel/una carpeta algo más larga/copia.log", "ERROR: ocupado"},
       "  /ProgramData/Arcadel/una carpeta algo más larga/copia.log ERROR: ocupado\n"},
      // Exactly the width of the window.
      {{"Tarea de cada noche", std::string(25, 'r')},
       "  Tarea de cada noche" + std::string(33, ' ') + " " + std::string(25, 'r') + "\n"},
      {{"ñ" + std::string(52, 'y'), ""}, "  ñ" + std::string(52, 'y') + " \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reportLine(c.s), c.line);
}

// The lines of a report text, each checked to fit the window.
static std::vector<std::string> windowLines(const std::string& text) {
  EXPECT_TRUE(endsWith(text, "\n"));
  std::vector<std::string> lines = split(text.substr(0, text.size() - 1), "\n");
  for (const std::string& l : lines) EXPECT_LE(runeCount(l), reportWidth) << l;
  return lines;
}

TEST(UninstallReport, LongLinesGoOnUnderTheResultColumn) {
  const std::string under(resultColumn, ' ');
  struct Case {
    step s;
    std::vector<std::string> lines;
  } cases[] = {
      {{"Copias en C:\\Copias",
        "se conservan (3). Para abrirlas hace falta la contraseña de las copias (tu técnico las abre con 7-Zip)"},
       {"  " + padRight("Copias en C:\\Copias", 52) + " se conservan (3). Para", under + "abrirlas hace falta la",
        under + "contraseña de las copias", under + "(tu técnico las abre con", under + "7-Zip)"}},
      // One column more than the window.
      {{"Tarea de cada noche", std::string(20, 'r') + " rrrrr"},
       {"  Tarea de cada noche" + std::string(33, ' ') + " " + std::string(20, 'r'), under + "rrrrr"}},
      // A thing longer than its column: on a line of its own, the result under its column.
      {{"/ProgramData/Arcadel/una carpeta con un nombre muy largo/copia.log", "ERROR: remove: device or resource busy"},
       {"  /ProgramData/Arcadel/una carpeta con un nombre muy largo/copia.log", under + "ERROR: remove: device or",
        under + "resource busy"}},
      // Too long even for a line: wrapped too, its continuation indented.
      {{"Copias en /srv/copias de la clínica dental del doctor Pérez Gómez/guardadas cada noche por Arcadel",
        "se conservan (0)"},
       {"  Copias en /srv/copias de la clínica dental del doctor Pérez Gómez/guardadas", "    cada noche por Arcadel",
        under + "se conservan (0)"}},
      // A path longer than the result column is cut after its separators.
      {{"Acceso de copias a Gesden",
        "ERROR: no se pudo entrar con el usuario de Windows actual (login_fallido); tu técnico puede quitar el "
        "acceso con el script C:\\ProgramData\\Arcadel\\copias\\quitar-acceso-arcadel.sql"},
       {"  " + padRight("Acceso de copias a Gesden", 52) + " ERROR: no se pudo entrar",
        under + "con el usuario de Windows", under + "actual (login_fallido);", under + "tu técnico puede quitar",
        under + "el acceso con el script", under + "C:\\ProgramData\\Arcadel\\", under + "copias\\",
        under + "quitar-acceso-arcadel.sql"}},
  };
  for (const Case& c : cases) EXPECT_EQ(windowLines(reportLine(c.s)), c.lines) << c.s.what;
}

TEST(UninstallReport, ClosingParagraphsFitTheWindow) {
  std::string done =
      "Listo. Gesden no se ha tocado. Las copias que ya había siguen en su carpeta (y en Google Drive, si la "
      "sincronizabas): guarda la contraseña de las copias, la necesitarás para abrirlas.";
  EXPECT_EQ(windowLines(reportParagraph(done)),
            (std::vector<std::string>{"Listo. Gesden no se ha tocado. Las copias que ya había siguen en su carpeta (y",
                                      "en Google Drive, si la sincronizabas): guarda la contraseña de las copias, la",
                                      "necesitarás para abrirlas."}));
}

TEST(UninstallElevation, RestartsElevatedUnlessItIsOrTheLoginStays) {
  struct Case {
    bool keepLogin, elevated, restart;
  } cases[] = {{false, false, true}, {false, true, false}, {true, false, false}, {true, true, false}};
  for (const Case& c : cases) {
    UninstallOptions o;
    o.keepLogin = c.keepLogin;
    EXPECT_EQ(uninstallNeedsElevation(o, c.elevated), c.restart) << c.keepLogin << c.elevated;
  }
  // The new window stays open until its report is read; the options go along unchanged.
  EXPECT_EQ(uninstallRelaunchArgs("", {}), (std::vector<std::string>{"desinstalar", "--pausa"}));
  // The elevated process learns who started it, to refuse another administrator's account.
  EXPECT_EQ(uninstallRelaunchArgs("S-1-5-21-1-2-3-1001", {"--servidor", "PC\\INFOMED", "--borrar-copias"}),
            (std::vector<std::string>{"desinstalar", "--pausa", "--usuario-windows", "S-1-5-21-1-2-3-1001",
                                      "--servidor", "PC\\INFOMED", "--borrar-copias"}));
}

TEST(UninstallLogin, UncheckedOnlyWhenNoServerAnsweredWithoutConfiguration) {
  struct Case {
    bool configRead, serverGiven;
    const char* code;
    bool unchecked;
  } cases[] = {
      {false, false, "sin_conexion", true},
      // A server that answered and refused the Windows user: an error to act on.
      {false, false, "login_fallido", false},
      {false, false, "sql_4060", false},
      {true, false, "sin_conexion", false},
      {false, true, "sin_conexion", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(loginUnchecked(c.configRead, c.serverGiven, c.code), c.unchecked)
        << c.code << c.configRead << c.serverGiven;
}

// The same text and flags on both builds: cmd.exe without AutoRun and without
// delayed expansion, ping by its full path (a variable), del, if and rmdir its
// own commands, no window yet a console for ping, and a second wait for a file
// still being read.
TEST(SelfDelete, WindowsCommandLineAndFlags) {
  EXPECT_EQ(windowsSelfDeleteCommandLine({"B1", "B2"}, {"D1", "D2"}, "PING"),
            "cmd.exe /d /v:off /s /c \"\"%PING%\" 127.0.0.1 -n 4 > nul & del /f /q \"%B1%\" 2> nul & "
            "del /f /q \"%B2%\" 2> nul & "
            "(if exist \"%B1%\" (\"%PING%\" 127.0.0.1 -n 6 > nul & del /f /q \"%B1%\" 2> nul)) & "
            "(if exist \"%B2%\" (\"%PING%\" 127.0.0.1 -n 6 > nul & del /f /q \"%B2%\" 2> nul)) & "
            "rmdir \"%D1%\" 2> nul & rmdir \"%D2%\" 2> nul\"");
  EXPECT_EQ(selfDeleteFlags, 0x08000000u);
  EXPECT_EQ(selfDeleteProcess({"/x/arcadel.exe"}, {"/x"}).creationFlags, selfDeleteFlags);
  EXPECT_EQ(selfDeleteFlags & detachedProcess, 0u);
  // It starts in the system folder, where no one else can put a program.
  std::string system;
  ASSERT_FALSE(systemFolder(system));
  EXPECT_EQ(selfDeleteProcess({"/x/arcadel.exe"}, {"/x"}).workDir, system);
}

// Whichever copy runs uninstall, the installed copies go; the copy that runs
// goes only when it is one of them, and then last, after the program's end.
TEST(SelfDelete, InstalledCopiesGoTheOneThatRunsOnlyWhenInstalled) {
  std::string programs = onWindows() ? "C:\\Program Files\\Arcadel" : "/opt/Arcadel";
  std::string state = onWindows() ? "C:\\ProgramData\\Arcadel" : "/var/lib/Arcadel";
  std::vector<std::string> installed = {joinPath(programs, "arcadel.exe"), joinPath(programs, "arcadel-silent.exe"),
                                        joinPath(state, "arcadel.exe"), joinPath(state, "arcadel-silent.exe")};
  std::vector<std::string> folders = {programs, state};
  std::string downloaded = onWindows() ? "C:\\Users\\tecnico\\Downloads\\arcadel.exe" : "/home/tecnico/arcadel.exe";
  struct Case {
    std::string exe;
    bool runningInstalled;
    std::vector<std::string> now, later;
  } cases[] = {
      // From Settings: the installed program itself.
      {installed[0], true, {installed[1], installed[2], installed[3]}, {installed[0]}},
      // The windowless twin, or a copy of an earlier version in the state directory.
      {installed[1], true, {installed[0], installed[2], installed[3]}, {installed[1]}},
      {installed[2], true, {installed[0], installed[1], installed[3]}, {installed[2]}},
      // A copy that the technician downloaded: it stays, the installed ones go at once.
      {downloaded, false, installed, {}},
      {joinPath(programs, "arcadel-nuevo.exe"), false, installed, {}},
  };
  for (const Case& c : cases) {
    ProgramRemoval plan = planProgramRemoval(c.exe, installed, folders);
    EXPECT_EQ(plan.runningInstalled, c.runningInstalled) << c.exe;
    EXPECT_EQ(plan.now, c.now) << c.exe;
    EXPECT_EQ(plan.later, c.later) << c.exe;
    EXPECT_EQ(plan.folders, folders);
  }
  // Windows names its files without regard to letter case.
  if (onWindows()) {
    EXPECT_TRUE(planProgramRemoval(toUpper(installed[0]), installed, folders).runningInstalled);
  }
}

TEST(AccessScript, NamesQuotedAndWrittenBesideTheCopies) {
  Config c;
  c.Server = "PC\\INFOMED\n DROP DATABASE GELITE";
  c.Login = "copia_x']y";
  std::string text = accessScript(c);
  EXPECT_TRUE(startsWith(text, "\xEF\xBB\xBF-- "));
  std::vector<std::string> lines = split(text.substr(3), "\r\n");
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  // The login as a literal once, and as a bracketed name; nowhere else bare.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DECLARE @login sysname = N'copia_x'']y';"), 1);
  EXPECT_EQ(lines.back(), "  DROP LOGIN [copia_x']]y];");
  for (const std::string& l : lines) {
    if (startsWith(l, "DECLARE @login") || startsWith(l, "  DROP LOGIN")) continue;
    EXPECT_FALSE(contains(l, "copia_x")) << l;
    EXPECT_FALSE(contains(l, "\n")) << l;
    // The configured server only inside comments.
    if (contains(l, "INFOMED")) {
      EXPECT_TRUE(startsWith(l, "--")) << l;
    }
  }
  EXPECT_TRUE(contains(text, "QUOTENAME(@base)"));
  EXPECT_TRUE(contains(text, "QUOTENAME(@login)"));
  EXPECT_TRUE(contains(text, "type = 'S'"));

  // Written into the state directory, anew: a file that lay under its name
  // (a hard link to a file elsewhere, say) is removed, not written into.
  TempDir t;
  ScopedEnv programData("ProgramData", t.path);
  must(mkdirAll(stateDir()));
  c.Login = "copia_arcadel";
  c.Dest = t / "Copias de Gesden";
  std::string path = joinPath(stateDir(), "quitar-acceso-arcadel.sql");
  EXPECT_EQ(accessScriptPath(), path);
  std::string elsewhere = t / "otro.txt";
  must(writeFile(elsewhere, "de otro"));
  std::error_code ec;
  std::filesystem::create_hard_link(std::filesystem::u8path(elsewhere), std::filesystem::u8path(path), ec);
  if (ec) must(writeFile(path, "de otro"));
  EXPECT_EQ(cannotEnterResult(c, "login_fallido"),
            "ERROR: no se pudo entrar con el usuario de Windows actual (login_fallido); tu técnico puede quitar "
            "el acceso con el script " +
                path);
  std::string written;
  ASSERT_FALSE(readFile(path, written));
  EXPECT_EQ(written, accessScript(c));
  ASSERT_FALSE(readFile(elsewhere, written));
  EXPECT_EQ(written, "de otro");
  EXPECT_FALSE(pathExists(c.Dest));
  // No state directory as setup made it: the result says so.
  must(removeAll(stateDir()));
  std::string result = cannotEnterResult(c, "sin_conexion");
  EXPECT_TRUE(startsWith(result,
                         "ERROR: no se pudo entrar con el usuario de Windows actual (sin_conexion); tampoco "
                         "se pudo escribir el script que quita el acceso: "))
      << result;
  EXPECT_FALSE(pathExists(path));
}

TEST(UninstallFiles, StateFilesGoAndOtherFilesStay) {
  TempDir t;
  for (const std::string& name : stateFileNames()) ASSERT_FALSE(writeFile(t / name, "x"));
  ASSERT_FALSE(writeFile(t / "mis notas.txt", "de la clínica"));
  // A file that cannot be removed: a folder with something in it stands in its way.
  must(removeFile(t / "copia.log.1"));
  ASSERT_FALSE(mkdirAll(t / "copia.log.1"));
  ASSERT_FALSE(writeFile(joinPath(t / "copia.log.1", "dentro"), "x"));

  std::vector<step> steps;
  EXPECT_FALSE(removeStateFiles(t.path, steps));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].what, t / "copia.log.1");
  EXPECT_TRUE(startsWith(steps[0].result, "ERROR: ")) << steps[0].result;
  EXPECT_TRUE(contains(steps[0].result, t / "copia.log.1")) << steps[0].result;
  for (const std::string& name : stateFileNames()) EXPECT_TRUE(name == "copia.log.1" || !pathExists(t / name)) << name;
  EXPECT_TRUE(pathExists(t / "mis notas.txt"));

  // Again, with nothing left to remove: no step, no failure; a missing folder too.
  must(removeAll(t / "copia.log.1"));
  steps.clear();
  EXPECT_TRUE(removeStateFiles(t.path, steps));
  EXPECT_TRUE(removeStateFiles(t / "no-existe", steps));
  EXPECT_TRUE(steps.empty());
}

TEST(UninstallFiles, StagingIsEmptiedAndRemovedWhenNothingStays) {
  TempDir t;
  std::string staging = t / "temporal";
  ASSERT_FALSE(mkdirAll(joinPath(staging, "vacía")));
  ASSERT_FALSE(mkdirAll(joinPath(staging, "llena")));
  ASSERT_FALSE(writeFile(joinPath(joinPath(staging, "llena"), "x.bak"), "x"));
  for (const char* name : {"GELITE-20260101-0030.bak", "arcadel-20260101-0030.zip.partial", "deflate-1.tmp"})
    ASSERT_FALSE(writeFile(joinPath(staging, name), "x"));

  emptyStaging(staging);
  std::vector<DirEntry> left;
  ASSERT_FALSE(listDir(staging, left));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "llena");
  EXPECT_TRUE(pathExists(joinPath(joinPath(staging, "llena"), "x.bak")));  // never emptied itself

  must(removeAll(joinPath(staging, "llena")));
  ASSERT_FALSE(writeFile(joinPath(staging, "GDOC.bak"), "x"));
  emptyStaging(staging);
  EXPECT_FALSE(pathExists(staging));
  emptyStaging(staging);  // a missing folder is no failure
}

// Awkward names reach the deletion process through its environment only, and
// lose none of their characters on the way.
TEST(SelfDelete, DeletesTheTargetsAfterAWaitThenTheEmptyFolder) {
  TempDir t;
  std::string dir = t / "Arcadel R&D 100% ^x !y (z)";
  ASSERT_FALSE(mkdirAll(dir));
  std::vector<std::string> targets = {joinPath(dir, "arcadel %ARCADEL_CARPETA% & x.exe"),
                                      joinPath(dir, "arcadel-silent.exe"), joinPath(dir, "arcadel.exe")};
  for (const std::string& p : targets) ASSERT_FALSE(writeFile(p, "x"));
  // Files of the same names in the parent folder, where a mangled path might lead.
  for (const char* name : {"arcadel-silent.exe", "arcadel.exe", "x.exe"}) ASSERT_FALSE(writeFile(t / name, "x"));

  // Programs of the names it runs, first on PATH and in the folder this
  // process works in: none of them may run.
  std::string planted = t / "plantados";
  std::string mark = t / "ejecutado";
  must(mkdirAll(planted));
  for (const char* name : {"sleep", "rm", "rmdir", "sh", "ping.bat", "cmd.bat", "del.bat", "ping.exe", "cmd.exe"})
    must(writeFile(joinPath(planted, name),
                   onWindows() ? "@echo x > \"" + mark + "\"\r\n" : "#!/bin/sh\n: > '" + mark + "'\n", 0755));
  ScopedEnv path("PATH", planted + std::string(1, onWindows() ? ';' : ':') + getEnv("PATH"));
  ScopedCurrentDir cwd(planted);

  DetachedStart d = selfDeleteProcess(targets, {dir, t / "no-existe"});
  for (size_t i = 0; i < targets.size(); i++) {
    EXPECT_FALSE(contains(d.commandLine, targets[i]));
    for (const std::string& a : d.args) EXPECT_FALSE(contains(a, targets[i]));
    std::string var = format("ARCADEL_BORRAR_%d=%s", i + 1, targets[i]);
    EXPECT_EQ(std::count(d.env.begin(), d.env.end(), var), 1) << var;
  }
  EXPECT_EQ(std::count(d.env.begin(), d.env.end(), "ARCADEL_CARPETA_1=" + dir), 1);
  EXPECT_EQ(d.creationFlags, 0x08000000u);

  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(startDetached(d));
  EXPECT_TRUE(pathExists(targets[0]));  // not yet: it waits first
  while (pathExists(dir) && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pathExists(dir));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  for (const char* name : {"arcadel-silent.exe", "arcadel.exe", "x.exe"}) EXPECT_TRUE(pathExists(t / name)) << name;
  EXPECT_FALSE(pathExists(mark));
}

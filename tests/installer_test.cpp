#include <gtest/gtest.h>

#include "access.h"
#include "folders.h"
#include "fs.h"
#include "installer.h"
#include "paths.h"
#include "screen.h"
#include "subprocess.h"
#include "program.h"
#include "runlog.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

TEST(InstallerLastLines, KeepsTheLastLines) {
  EXPECT_EQ(lastLines("uno\ndos\ntres\ncuatro\ncinco\nseis\n\n\n", 4), "tres\ncuatro\ncinco\nseis");
  EXPECT_EQ(lastLines("uno\ndos", 4), "uno\ndos");
  EXPECT_EQ(lastLines("", 4), "");
  EXPECT_EQ(lastLines("\n\n", 4), "");
  // Empty lines inside count as lines.
  EXPECT_EQ(lastLines("a\n\nb\n", 2), "\nb");
}

TEST(InstallerFailScreen, LastFourLinesStrippedAndTheLogPath) {
  TempDir base;
  ScopedEnv programData("ProgramData", base.path);
  std::string shown;
  Writer saved = screenOut;
  screenOut = [&](std::string_view s) { shown += s; };
  failScreen("La primera copia falló.", "uno\ndos\n  tres  \r\n\tcuatro\ncinco\r\nseis\n\n");
  failScreen("No se pudo preparar la copia.", " \n\t\n");
  screenOut = saved;
  std::string rule = "  ";
  for (int i = 0; i < 60; i++) rule += "─";
  std::string head = "\n\n" + rule + "\n  Arcadel\n  No se ha terminado\n" + rule + "\n\n";
  // A long path goes to a line of its own, within the console's width.
  std::string logLine = wrapText("Registro completo: " + logPath(), 4, screenLineWidth()) + "\n";
  EXPECT_EQ(shown, head +
                       "  La primera copia falló. No se ha cambiado nada en los datos de\n  Gesden.\n\n"
                       "  Se puede volver a abrir el instalador sin riesgo.\n\n"
                       "  Para tu técnico:\n"
                       "    tres\n    cuatro\n    cinco\n    seis\n" +
                       logLine + head +
                       "  No se pudo preparar la copia. No se ha cambiado nada en los\n  datos de Gesden.\n\n"
                       "  Se puede volver a abrir el instalador sin riesgo.\n\n"
                       "  Para tu técnico:\n" +
                       logLine);
}

TEST(InstallerFolderPrompt, Answers) {
  struct Case {
    std::string typed;
    bool windows;
    FolderAnswer answer;
    std::string folder;
  } cases[] = {
      {"", true, FolderAnswer::Keep, ""},
      {"  \t\r", true, FolderAnswer::Keep, ""},
      {"\"\"", true, FolderAnswer::Keep, ""},
      {"  \"D:\\Copias de Gesden\"  ", true, FolderAnswer::Take, "D:\\Copias de Gesden"},
      {"D:/Copias//Gesden/../Nuevas/./", true, FolderAnswer::Take, "D:\\Copias\\Nuevas"},
      {"d:\\", true, FolderAnswer::Take, "d:\\"},
      {"\\\\NAS\\copias\\clinica", true, FolderAnswer::Take, "\\\\NAS\\copias\\clinica"},
      {"Copias", true, FolderAnswer::Refuse, ""},
      {"D:Copias", true, FolderAnswer::Refuse, ""},
      {"\\Copias", true, FolderAnswer::Refuse, ""},
      {"/srv/copias", true, FolderAnswer::Refuse, ""},
      {"1:\\Copias", true, FolderAnswer::Refuse, ""},
      // The Linux build takes paths from the root.
      {"\"/srv//copias/./viejas/../nuevas/\"", false, FolderAnswer::Take, "/srv/copias/nuevas"},
      {"copias", false, FolderAnswer::Refuse, ""},
      {"D:\\Copias", false, FolderAnswer::Refuse, ""},
  };
  for (const Case& c : cases) {
    std::string folder;
    EXPECT_EQ(folderAnswer(c.typed, c.windows, folder), c.answer) << quote(c.typed);
    EXPECT_EQ(folder, c.folder) << quote(c.typed);
  }
}

TEST(InstallerFailScreen, LongDetailWrappedUnderItsIndentAndWhatStaysInstalled) {
  TempDir base;
  ScopedEnv programData("ProgramData", base.path);
  std::string shown;
  Writer saved = screenOut;
  screenOut = [&](std::string_view s) { shown += s; };
  failScreen("La primera copia falló.",
             "COPIA FALLIDA: BACKUP GDOC (C:\\ProgramData\\Arcadel\\temporal\\GDOC.bak): sql_3201: Cannot open "
             "backup device 'x'. Operating system error 5.",
             "Queda instalada la copia de cada noche a las 00:30, con su configuración. Para quitarlo todo: "
             "Configuración de Windows › Aplicaciones › Arcadel › Desinstalar.");
  screenOut = saved;
  std::string tail = shown.substr(shown.find("  Se puede volver"));
  EXPECT_EQ(tail,
            "  Se puede volver a abrir el instalador sin riesgo.\n\n"
            "  Queda instalada la copia de cada noche a las 00:30, con su\n"
            "  configuración. Para quitarlo todo: Configuración de Windows ›\n"
            "  Aplicaciones › Arcadel › Desinstalar.\n\n"
            "  Para tu técnico:\n"
            "    COPIA FALLIDA: BACKUP GDOC (C:\\ProgramData\\Arcadel\\temporal\\GDOC.bak):\n"
            "    sql_3201: Cannot open backup device 'x'. Operating system error 5.\n" +
                wrapText("Registro completo: " + logPath(), 4, screenLineWidth()) + "\n");
  for (const std::string& line : split(shown, "\n")) EXPECT_LE(runeCount(line), 80u) << line;
}

TEST(InstallerRestart, TheElevatedWizardLearnsWhoOpenedIt) {
  std::vector<std::string> received{"--carpeta", "C:\\Copias de Gesden\\", "--pausa"};
  std::vector<std::string> args = elevatedRestartArgs("S-1-5-21-1004336348-1177238915-682003330-1001", received);
  EXPECT_EQ(args, (std::vector<std::string>{"instalar", "--pausa", "--usuario-windows",
                                            "S-1-5-21-1004336348-1177238915-682003330-1001", "--carpeta",
                                            "C:\\Copias de Gesden\\", "--pausa"}));
  // What Windows gets as the parameters of the elevated process.
  EXPECT_EQ(joinWindowsArgs(args),
            "instalar --pausa --usuario-windows S-1-5-21-1004336348-1177238915-682003330-1001 --carpeta "
            "\"C:\\Copias de Gesden\\\\\" --pausa");
  // A SID that could not be read is left out; the restart still happens.
  EXPECT_EQ(elevatedRestartArgs("", {}), (std::vector<std::string>{"instalar", "--pausa"}));
}

TEST(InstallerRestart, SameUserComparesSids) {
  std::string own, mine;
  must(currentUserSid(mine));
  EXPECT_TRUE(sameWindowsUser("", own));
  EXPECT_TRUE(sameWindowsUser(mine, own));
  EXPECT_EQ(own, mine);
  EXPECT_TRUE(sameWindowsUser(toLower(mine), own));
  EXPECT_FALSE(sameWindowsUser("S-1-5-21-1-2-3-1001", own));
  EXPECT_EQ(own, mine);
  EXPECT_FALSE(sameWindowsUser(mine + "0", own));
}

TEST(InstallerRestart, AnotherUserStopsBeforeAnyChange) {
  TempDir base;
  ScopedEnv programData("ProgramData", base.path);
  std::string shown;
  Writer saved = screenOut;
  screenOut = [&](std::string_view s) { shown += s; };
  installOpts o;
  o.callerSid = "S-1-5-21-1-2-3-1001";
  // An unknown server: a wizard that went on would try it and log the failure.
  o.server = "127.0.0.1,1";
  LineReader in;
  in.ended = true;
  bool quiet = quietLog;
  int code = install(in, o, {});
  quietLog = quiet;
  screenOut = saved;
  EXPECT_EQ(code, 1);
  EXPECT_NE(shown.find("  No se ha instalado\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("    Usuario que abrió el instalador: S-1-5-21-1-2-3-1001\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Buscando Gesden"), std::string::npos) << shown;
  // Not even the state directory or the run log was made.
  std::vector<DirEntry> entries;
  must(listDir(base.path, entries));
  EXPECT_TRUE(entries.empty());
}

TEST(InstallerDestination, FolderCheckedBeforeAnyWork) {
  TempDir base;
  ScopedEnv programData("ProgramData", base.path);
  must(writeFile(base / "archivo", "x"));
  std::string nested = joinPath(base / "nueva", "copias");
  EXPECT_EQ(destinationProblem(base.path, onWindows()), "");
  EXPECT_EQ(destinationProblem(nested, onWindows()), "");
  EXPECT_TRUE(isFolder(nested));
  // The probe file is gone again.
  std::vector<DirEntry> entries;
  must(listDir(nested, entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(destinationProblem(joinPath(base / "archivo", "copias"), onWindows()),
            "No se puede usar esa carpeta: no se puede crear (falta permiso, o hay un archivo con ese nombre).");
  // A drive that is not there (Windows rules on both builds).
  EXPECT_EQ(destinationProblem("Q:\\Copias", true),
            "No se puede usar esa carpeta: la unidad Q: no existe en este ordenador.");
  // A network folder is no drive: what to check is the other computer.
  EXPECT_EQ(destinationProblem("\\\\nadie-aqui\\copias\\clinica", true),
            "No se puede usar esa carpeta: no se llega a la carpeta de red \\\\nadie-aqui\\copias. Comprueba que "
            "ese ordenador está encendido y que la carpeta está compartida.");
}

// The example of a full path names a disk this computer has.
TEST(InstallerDestination, ExampleFolder) {
  std::string example = exampleFolder(true);
  EXPECT_TRUE(example == "C:\\Copias" || (example.size() == 9 && example.substr(1) == ":\\Copias")) << example;
  if (example != "C:\\Copias") {
    EXPECT_TRUE(isFolder(example.substr(0, 3))) << example;
  }
  EXPECT_EQ(exampleFolder(false), "/media/usb/Copias");
}

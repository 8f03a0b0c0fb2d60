#include <gtest/gtest.h>

#include "installer.h"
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
  std::string logLine = "    Registro completo: " + logPath() + "\n\n";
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

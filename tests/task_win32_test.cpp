#include <gtest/gtest.h>
#include <windows.h>

#include "fs.h"
#include "osenv.h"
#include "paths.h"
#include "state.h"
#include "task.h"
#include "test_util.h"
#include "win32_test_util.h"

using namespace arcadel;

namespace {

// Wine's Task Scheduler keeps each registered task as a UTF-8 XML file here.
std::string wineTaskFile() { return joinPath(getEnv("windir"), "system32\\tasks\\Arcadel"); }

}  // namespace

// Wine's own schtasks takes the definition file, creates and replaces the task
// and deletes it. (Wine 8 keeps only part of it: no triggers, no principal and
// an empty Exec; its schtasks knows no /Query and no /Run.)
TEST(InstallTaskWine, SystemSchtasks) {
  if (!underWine()) GTEST_SKIP() << "creates a real scheduled task: runs under Wine only";
  TempDir t;
  ScopedEnv programData("ProgramData", t / "R&D");
  ASSERT_FALSE(mkdirAll(stateDir()));

  Err e = installTask(t / "primera\\arcadel.exe");
  ASSERT_FALSE(e) << e.text();
  e = installTask(joinPath(stateDir(), "arcadel.exe"));
  ASSERT_FALSE(e) << e.text();
  EXPECT_FALSE(pathExists(joinPath(stateDir(), "tarea.xml")));
  std::string stored;
  ASSERT_FALSE(readFile(wineTaskFile(), stored));
  for (const char* part : {"<Description>Arcadel: copia diaria cifrada de la base de datos de Gesden (solo lectura de "
                           "Gesden; COPY_ONLY).</Description>",
                           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
                           "<ExecutionTimeLimit>PT2H</ExecutionTimeLimit>", "<Priority>7</Priority>"})
    EXPECT_NE(stored.find(part), std::string::npos) << part << "\n" << stored;

  bool existed = false;
  EXPECT_FALSE(removeTask(existed));
  EXPECT_TRUE(existed);
  EXPECT_FALSE(pathExists(wineTaskFile()));
}

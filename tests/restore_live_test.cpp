// The restore test in this process, as the installer runs it: after a backup
// run of the same process, with its output and its steps given to its own
// writer and progress hook. tests/e2e/test_restore.py starts the test
// SQL Server and writes the configuration; without it these tests skip.
#include <gtest/gtest.h>

#include "aeszip.h"
#include "commands.h"
#include "fs.h"
#include "program.h"
#include "restore_drill.h"
#include "secret.h"
#include "state.h"
#include "test_util.h"
#include "zipfile.h"

using namespace arcadel;

namespace {

#define NEED_SERVER() \
  if (getEnv("ARCADEL_TEST_SQL").empty()) GTEST_SKIP() << "ARCADEL_TEST_SQL is not set"

struct Step {
  std::string label;
  int64_t done, total;
  bool operator==(const Step& o) const { return label == o.label && done == o.done && total == o.total; }
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{" << s.label << ", " << s.done << ", " << s.total << "}";
}

// What the installer gives a command: a writer for its output and a hook for its steps.
struct Captured {
  std::string text;
  std::vector<Step> steps;
  Writer out = [this](std::string_view t) { text += t; };
  ProgressHook progress = [this](const std::string& label, int64_t done, int64_t total) {
    steps.push_back({label, done, total});
  };
  Writer savedLog = logw;
  ~Captured() { logw = savedLog; }
};

const char* const passed =
    "RESULTADO: la copia se puede restaurar. La base de prueba ya está borrada; Gesden no se ha tocado.\n";
const char* const failed = "RESULTADO: la prueba de restauración FALLÓ (ver arriba).\n";

}  // namespace

TEST(RestoreLive, AfterABackupInTheSameProcess) {
  NEED_SERVER();
  Captured c;
  ASSERT_EQ(cmdNow({}), 0);
  c.steps.clear();
  // The backup run has let go of the run lock.
  ASSERT_EQ(runRestoreTest({}, c.out, c.progress).exitCode, 0) << c.text;
  EXPECT_EQ(c.steps, (std::vector<Step>{{"Probando la copia (1 de 2)", 0, 2},
                                        {"Probando la copia (2 de 2)", 1, 2},
                                        {"Prueba terminada", 2, 2}}));
  EXPECT_TRUE(startsWith(c.text, "Probando la copia: ")) << c.text;
  EXPECT_TRUE(contains(c.text, "  GDOC.bak: RESTORE VERIFYONLY correcto\n")) << c.text;
  EXPECT_TRUE(endsWith(c.text, passed)) << c.text;
}

TEST(RestoreLive, ArchiveWithoutDatabaseBackups) {
  NEED_SERVER();
  Config cfg;
  ASSERT_FALSE(loadConfig(cfg));
  std::string password;
  ASSERT_FALSE(unseal(cfg.ZipPassword, password));
  TempDir dir;
  std::string archive = dir / "sin-bases.zip";
  {
    File out;
    ZipWriter zw;
    ASSERT_FALSE(createFile(archive, out));
    ASSERT_FALSE(zipCreate(out, zw));
    // A backup inside an included folder is not a database backup of the archive.
    ASSERT_FALSE(AddEncryptedBytes(zw, "carpetas/Radiografias/vieja.bak", "x", dir.path, password, now()));
    ASSERT_FALSE(AddEncryptedBytes(zw, "LEEME.txt", "Arcadel\r\n", dir.path, password, now()));
    ASSERT_FALSE(zipClose(zw));
  }
  Captured c;
  RestoreTestResult r = runRestoreTest({archive}, c.out, c.progress);
  EXPECT_EQ(r.exitCode, 1) << c.text;
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.archive, archive);
  EXPECT_EQ(c.steps, (std::vector<Step>{{"Prueba terminada", 0, 0}}));
  EXPECT_EQ(c.text, "Probando la copia: " + archive + "\n" + olderArchiveLine +
                        "  GELITE: no está en la copia\n  GDOC: no está en la copia\n" + failed);
}

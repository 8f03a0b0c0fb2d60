// A whole backup run in this process, against the test SQL Server; the hooks
// of the run (progress) let the tests act at the moment of each step.
// tests/e2e/test_backup.py starts the server and sets the variables; without
// them these tests skip.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup.h"
#include "fs.h"
#include "program.h"
#include "retention.h"
#include "secret.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;
namespace stdfs = std::filesystem;

namespace {

std::string server() { return getEnv("ARCADEL_TEST_SQL"); }

#define NEED_SERVER() \
  if (server().empty()) GTEST_SKIP() << "ARCADEL_TEST_SQL is not set"

struct Progress {
  std::string label;
  int64_t done, total;
  bool operator==(const Progress& o) const { return label == o.label && done == o.done && total == o.total; }
};

// Records the progress calls and runs an action at a chosen label.
struct ProgressRecorder {
  std::vector<Progress> calls;
  std::string actAt;
  std::function<void()> action;
  ProgressHook hook = [this](const std::string& label, int64_t done, int64_t total) {
    calls.push_back({label, done, total});
    if (label == actAt && action) action();
  };
};

struct BackupRun {
  TempDir dir;
  Config cfg;
  Writer savedLog = logw;
  BackupRun(std::vector<std::string> databases) {
    logw = [](std::string_view) {};
    cfg.Server = server();
    cfg.Login = "copia_arcadel";
    cfg.LoginPassword = mustSeal("Ab3xk9Qm2LzP7vRtYw4nHs8dFg6jKc1e5q");
    cfg.ZipPassword = mustSeal("Clave de las copias ñ 2026");
    cfg.Databases = std::move(databases);
    cfg.Dest = dir / "copias";
    cfg.Staging = dir / "temporal";
    cfg.Retention = "diarias:7,mensuales:6";
    cfg.WarnPct = 100;  // the real disk's fullness is no part of these runs
  }
  ~BackupRun() { logw = savedLog; }
};

// Whether this process can write into a folder without write permission
// (an administrator can): then permission-based failures cannot be staged.
bool permissionsBind(const std::string& dir) {
  std::string probe = joinPath(dir, "probe");
  must(mkdirAll(probe));
  stdfs::permissions(probe, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  bool bind = !writeFile(joinPath(probe, "x"), "x");
  stdfs::permissions(probe, stdfs::perms::owner_all);
  must(removeAll(probe));
  return bind;
}

}  // namespace

TEST(BackupLive, OneDatabaseReportsItsSteps) {
  NEED_SERVER();
  BackupRun run({"GELITE"});
  ProgressRecorder rec;
  Status st = runBackup(run.cfg, rec.hook);
  ASSERT_EQ(st.Status, "ok") << st.Error;
  EXPECT_EQ(rec.calls, (std::vector<Progress>{{"Copiando Gesden", 0, 3},
                                              {"Comprimiendo y cifrando", 1, 3},
                                              {"Comprobando que se abre", 2, 3},
                                              {"Copia hecha", 3, 3}}));
  ASSERT_EQ(st.Databases.size(), 1u);
  EXPECT_GT(st.Databases[0].ZipBytes, 0);
  EXPECT_TRUE(st.Verified);
  EXPECT_EQ(st.Copies, 1);
  EXPECT_GT(st.DestUsedPct, 0);
  std::vector<DirEntry> left;
  must(listDir(run.cfg.Staging, left));
  EXPECT_TRUE(left.empty());
}

TEST(BackupLive, ThreeDatabasesCountTheirSteps) {
  NEED_SERVER();
  BackupRun run({"GELITE", "GDOC", "GRADIO"});
  ProgressRecorder rec;
  Status st = runBackup(run.cfg, rec.hook);
  ASSERT_EQ(st.Status, "ok") << st.Error;
  ASSERT_EQ(rec.calls.size(), 6u);
  EXPECT_EQ(rec.calls[0], (Progress{"Copiando Gesden (1 de 3)", 0, 5}));
  EXPECT_EQ(rec.calls[2], (Progress{"Copiando Gesden (3 de 3)", 2, 5}));
  EXPECT_EQ(rec.calls[5], (Progress{"Copia hecha", 5, 5}));
}

// An archive that fails its check never takes an archive's name: it cannot
// replace an earlier archive of the same minute, nor win a day's or a month's
// place in retention over a verified one.
TEST(BackupLive, CheckThatFailsKeepsTheArchiveAside) {
  NEED_SERVER();
  BackupRun run({"GELITE"});
  ProgressRecorder rec;
  std::string finalPath;
  rec.actAt = "Comprobando que se abre";
  rec.action = [&] {
    // The archive waits in the destination under its unchecked name.
    std::vector<DirEntry> entries;
    ASSERT_FALSE(listDir(run.cfg.Dest, entries));
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(endsWith(entries[0].name, ".zip.comprobando")) << entries[0].name;
    std::string path = joinPath(run.cfg.Dest, entries[0].name);
    finalPath = path.substr(0, path.size() - std::string(".comprobando").size());
    // A verified archive of the same minute, and damage to the new one.
    ASSERT_FALSE(writeFile(finalPath, "archivo anterior ya comprobado"));
    std::string data;
    ASSERT_FALSE(readFile(path, data));
    data[data.size() / 3] ^= 0x5A;
    ASSERT_FALSE(writeFile(path, data));
  };
  Status st = runBackup(run.cfg, rec.hook);
  EXPECT_EQ(st.Status, "error");
  EXPECT_TRUE(startsWith(st.Error, "la copia escrita no se puede leer: GELITE.bak: ")) << st.Error;
  EXPECT_FALSE(st.Verified);
  EXPECT_EQ(st.File, finalPath + ".no-verificada");
  EXPECT_TRUE(pathExists(st.File));
  EXPECT_GT(st.ZipBytes, 0);
  std::string earlier;
  ASSERT_FALSE(readFile(finalPath, earlier));
  EXPECT_EQ(earlier, "archivo anterior ya comprobado");
  std::vector<copyFile> copies;
  ASSERT_FALSE(listCopies(run.cfg.Dest, copies));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(joinPath(run.cfg.Dest, copies[0].Name), finalPath);
  EXPECT_EQ(rec.calls.back().label, "Comprobando que se abre");  // no "Copia hecha" after a failure
}

TEST(BackupLive, UnreadableFolderFilesAreSkippedWithAWarning) {
  NEED_SERVER();
  BackupRun run({"GELITE"});
  std::string rx = run.dir / "Rx";
  must(mkdirAll(joinPath(rx, "2024")));
  must(writeFile(joinPath(rx, "a.jpg"), "imagen a"));
  must(writeFile(joinPath(rx, "2024/b.jpg"), "imagen b"));
  must(writeFile(joinPath(rx, "2024/c.jpg"), "imagen c"));
  if (permissionsBind(run.dir.path)) GTEST_SKIP() << "permissions do not bind this user";
  stdfs::permissions(joinPath(rx, "a.jpg"), stdfs::perms::none);
  stdfs::permissions(joinPath(rx, "2024/c.jpg"), stdfs::perms::none);
  run.cfg.Folders = {rx};
  Status st = runBackup(run.cfg, noProgress);
  ASSERT_EQ(st.Status, "ok") << st.Error;
  ASSERT_EQ(st.Folders.size(), 1u);
  EXPECT_EQ(st.Folders[0].Files, 1);
  EXPECT_EQ(st.Folders[0].Skipped, 2);
  // After the lines of the server's databases this run does not back up.
  EXPECT_TRUE(endsWith(st.Warning, "2 archivos de " + rx + " no se pudieron leer (¿abiertos?)")) << st.Warning;
  EXPECT_EQ(st.RawBytes, st.Databases[0].RawBytes + 8);
}

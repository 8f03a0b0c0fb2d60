#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fs.h"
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
      {{"Copia de cada noche", "borrada"}, "  Copia de cada noche" + std::string(33, ' ') + " borrada\n"},
      // Multi-byte letters count once each.
      {{"Entrada en Configuración › Aplicaciones", "no existía"},
       "  Entrada en Configuración › Aplicaciones" + std::string(13, ' ') + " no existía\n"},
      {{std::string(52, 'x'), "ok"}, "  " + std::string(52, 'x') + " ok\n"},
      // A longer text is printed whole, with the one blank after it.
      {{"/ProgramData/Arcadel/una carpeta con un nombre muy largo/copia.log", "ERROR: remove: busy"},
       "  /ProgramData/Arcadel/una carpeta con un nombre muy largo/copia.log ERROR: remove: busy\n"},
      {{"ñ" + std::string(52, 'y'), ""}, "  ñ" + std::string(52, 'y') + " \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reportLine(c.s), c.line);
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

TEST(SelfDelete, TargetsTheRunningCopyAndItsSiblings) {
  std::string dir = onWindows() ? "C:\\Program Files\\R&D" : "/opt/R&D";
  std::string exe = joinPath(dir, "Arcadel 100%.exe");
  EXPECT_EQ(selfDeleteTargets(exe),
            (std::vector<std::string>{exe, joinPath(dir, "arcadel-silent.exe"), joinPath(dir, "arcadel.exe")}));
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

  DetachedStart d = selfDeleteProcess(targets, dir);
  for (size_t i = 0; i < targets.size(); i++) {
    EXPECT_FALSE(contains(d.commandLine, targets[i]));
    for (const std::string& a : d.args) EXPECT_FALSE(contains(a, targets[i]));
    std::string var = format("ARCADEL_BORRAR_%d=%s", i + 1, targets[i]);
    EXPECT_EQ(std::count(d.env.begin(), d.env.end(), var), 1) << var;
  }
  EXPECT_EQ(std::count(d.env.begin(), d.env.end(), "ARCADEL_CARPETA=" + dir), 1);
  EXPECT_EQ(d.creationFlags, 0x08000008u);
  EXPECT_EQ(d.workDir, t.path);

  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(startDetached(d));
  EXPECT_TRUE(pathExists(targets[0]));  // not yet: it waits first
  while (pathExists(dir) && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pathExists(dir));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  for (const char* name : {"arcadel-silent.exe", "arcadel.exe", "x.exe"}) EXPECT_TRUE(pathExists(t / name)) << name;
}

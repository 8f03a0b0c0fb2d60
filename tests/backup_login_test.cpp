#include <gtest/gtest.h>

#include "backup_login.h"
#include "fs.h"
#include "program.h"
#include "state.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

// A state directory of its own, log lines collected instead of written.
struct CopyEnv {
  TempDir base;
  ScopedEnv programData{"ProgramData", base.path};
  Writer savedLog = logw;
  std::vector<std::string> logLines;
  std::string dst = joinPath(stateDir(), "arcadel.exe");
  std::string exe = base / "descargas/arcadel-instalar.exe";
  CopyEnv() {
    mkdirAll(stateDir());
    mkdirAll(base / "descargas");
    writeFile(exe, "programa nuevo", 0755);
    logw = [this](std::string_view line) { logLines.emplace_back(line); };
  }
  ~CopyEnv() { logw = savedLog; }
  std::string content(const std::string& path) const {
    std::string data;
    readFile(path, data);
    return data;
  }
};

}  // namespace

TEST(InstallCopy, CopiesThroughATemporaryName) {
  CopyEnv env;
  ASSERT_FALSE(writeFile(env.dst, "programa viejo"));
  EXPECT_EQ(installCopy(env.exe), env.dst);
  EXPECT_EQ(env.content(env.dst), "programa nuevo");
  EXPECT_FALSE(pathExists(env.dst + ".tmp"));
  EXPECT_EQ(env.content(env.exe), "programa nuevo");
  EXPECT_TRUE(env.logLines.empty());
}

TEST(InstallCopy, RunningFromTheCopyCopiesNothing) {
  CopyEnv env;
  std::string sep(1, pathSeparator);
  std::string state = stateDir();
  for (const std::string& self : {toUpper(env.dst), env.dst,
                                  state + sep + "." + sep + ".." + sep + "ARCADEL" + sep + sep + "Arcadel.EXE"}) {
    EXPECT_EQ(installCopy(self), self);
    EXPECT_FALSE(pathExists(env.dst)) << self;
    EXPECT_FALSE(pathExists(env.dst + ".tmp")) << self;
  }
  EXPECT_TRUE(env.logLines.empty());
}

TEST(InstallCopy, UnreadableProgramIsLeftAlone) {
  CopyEnv env;
  std::string missing = env.base / "no-existe.exe";
  EXPECT_EQ(installCopy(missing), missing);
  EXPECT_FALSE(pathExists(env.dst));
  EXPECT_FALSE(pathExists(env.dst + ".tmp"));
  EXPECT_TRUE(env.logLines.empty());
}

// As while the nightly task runs the installed copy: the rename is refused.
TEST(InstallCopy, RefusedReplacementLeavesOneLogLine) {
  CopyEnv env;
  ASSERT_FALSE(mkdirAll(joinPath(env.dst, "ocupado")));
  EXPECT_EQ(installCopy(env.exe), env.exe);
  EXPECT_FALSE(pathExists(env.dst + ".tmp"));
  EXPECT_TRUE(pathExists(joinPath(env.dst, "ocupado")));
  ASSERT_EQ(env.logLines.size(), 1u);
  std::string prefix = " no se pudo instalar el programa en " + env.dst + " (¿en marcha?): ";
  EXPECT_NE(env.logLines[0].find(prefix), std::string::npos) << env.logLines[0];
  EXPECT_GT(env.logLines[0].size(), env.logLines[0].find(prefix) + prefix.size() + 1);  // the rename error follows
}

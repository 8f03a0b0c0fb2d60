#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fs.h"
#include "layout.h"
#include "runlog.h"
#include "state.h"
#include "test_util.h"

using namespace arcadel;

namespace {

// Restores the program-wide log values a test changes.
struct LogState {
  Writer saved = logw;
  bool quiet = quietLog;
  ~LogState() {
    logw = saved;
    quietLog = quiet;
  }
};

}  // namespace

TEST(RunLog, LinesAreStampedAndAppended) {
  TempDir t;
  ScopedEnv env("ProgramData", t.path);
  LogState keep;
  quietLog = true;
  must(mkdirAll(stateDir()));  // as setup made it
  must(openLog());
  logf("copia empezada: %s", "GELITE, Otra");
  logf("  BACKUP %s ok (%s)", "GELITE", mb(int64_t(1610612736)));
  must(openLog());  // a second open in the same process appends to the same file
  logf("tercera");
  std::string text;
  ASSERT_FALSE(readFile(logPath(), text));
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) messages.push_back((*it)[1]);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"copia empezada: GELITE, Otra", "  BACKUP GELITE ok (1536.0 MB)", "tercera"}));
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Only setup makes the state directory (with its access list): a command run
// before it has no log and leaves nothing behind; a link in place of the
// state directory is not written through.
TEST(RunLog, NoStateDirectoryNoLog) {
  TempDir t;
  ScopedEnv env("ProgramData", t.path);
  LogState keep;
  quietLog = true;
  EXPECT_TRUE(openLog());
  EXPECT_FALSE(pathExists(stateDir()));
  std::string target = t / "otra";
  must(mkdirAll(target));
  if (makeFolderLink(target, stateDir())) {
    Err e = openLog();
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("no es la carpeta de Arcadel"), std::string::npos) << e.text();
    std::vector<DirEntry> entries;
    must(listDir(target, entries));
    EXPECT_TRUE(entries.empty());
  }
}

// The user who ran setup may change the log, and elevated commands write it
// too: a link or a second name of another file under its name is removed and
// the log made anew, the other file untouched.
TEST(RunLog, NeverWrittenThroughALink) {
  TempDir t;
  ScopedEnv env("ProgramData", t.path);
  LogState keep;
  quietLog = true;
  must(mkdirAll(stateDir()));
  std::string other = t / "sistema.ini";
  for (int kind = 0; kind < 2; kind++) {
    SCOPED_TRACE(kind == 0 ? "hard link" : "symbolic link");
    must(writeFile(other, "intacto"));
    (void)removeFile(logPath());
    std::error_code ec;
    if (kind == 0)
      std::filesystem::create_hard_link(std::filesystem::u8path(other), std::filesystem::u8path(logPath()), ec);
    else std::filesystem::create_symlink(std::filesystem::u8path(other), std::filesystem::u8path(logPath()), ec);
    if (ec || !pathExists(logPath())) continue;  // not on this system
    must(openLog());
    logf("línea nueva");
    std::string data;
    must(readFile(other, data));
    EXPECT_EQ(data, "intacto");
    must(readFile(logPath(), data));
    EXPECT_NE(data.find(" línea nueva\n"), std::string::npos) << data;
    FileInfo info;
    must(statPath(logPath(), info));
    EXPECT_FALSE(info.isLink);
  }
}

TEST(RunLog, RotatesOnlyAboveOneMebibyte) {
  for (int64_t size : {logRotateBytes, logRotateBytes + 1}) {
    TempDir t;
    ScopedEnv env("ProgramData", t.path);
    LogState keep;
    quietLog = true;
    must(mkdirAll(stateDir()));
    must(writeFile(logPath(), std::string(size_t(size), 'x')));
    must(writeFile(logPath() + ".1", "old"));
    must(openLog());
    logf("nueva");
    FileInfo cur, prev;
    ASSERT_FALSE(statPath(logPath(), cur));
    ASSERT_FALSE(statPath(logPath() + ".1", prev));
    if (size > logRotateBytes) {
      EXPECT_EQ(prev.size, size);
      EXPECT_LT(cur.size, 100);
    } else {
      EXPECT_EQ(prev.size, 3);
      EXPECT_GT(cur.size, size);
    }
  }
}

TEST(RunLog, UnwritableStateDirKeepsStandardError) {
  TempDir t;
  must(writeFile(t / "ocupado", "x"));
  ScopedEnv env("ProgramData", t / "ocupado");  // the state directory cannot be created
  LogState keep;
  std::string seen;
  logw = [&](std::string_view s) { seen += s; };
  EXPECT_TRUE(openLog());
  logf("sigue");
  EXPECT_NE(seen.find(" sigue\n"), std::string::npos);
}

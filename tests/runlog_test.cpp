#include <gtest/gtest.h>

#include <regex>

#include "fs.h"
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
  EXPECT_EQ(messages, (std::vector<std::string>{"copia empezada: GELITE, Otra", "  BACKUP GELITE ok (1536.0 MB)",
                                                "tercera"}));
  EXPECT_EQ(text.find('\r'), std::string::npos);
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

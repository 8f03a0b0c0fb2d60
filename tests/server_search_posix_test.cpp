// The instance list from the Linux registry stand-in, and the search against
// the test SQL Server: tests/e2e/test_server_search.py starts the servers and
// sets the variables; without them the live tests skip.
#include <gtest/gtest.h>

#include "fs.h"
#include "osenv.h"
#include "program.h"
#include "server_search.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

// A registry stand-in of its own, with the instance key's values of both views.
struct InstanceRegistry {
  TempDir base;
  ScopedEnv registry{"ARCADEL_REGISTRY", base.path};
  void write(bool bits32, const std::string& json) {
    std::string dir = base / (std::string("HKEY_LOCAL_MACHINE/SOFTWARE/") + (bits32 ? "WOW6432Node/" : "") +
                              "Microsoft/Microsoft SQL Server/Instance Names/SQL");
    must(mkdirAll(dir));
    must(writeFile(joinPath(dir, "values.json"), json));
  }
};

// The run log's lines while the object lives.
struct CapturedLog {
  Writer saved = logw;
  std::vector<std::string> lines;
  CapturedLog() {
    logw = [this](std::string_view s) { lines.push_back(std::string(s.substr(20))); };
  }
  ~CapturedLog() { logw = saved; }
};

std::string gesden() { return getEnv("ARCADEL_TEST_SQL_GESDEN"); }
std::string other() { return getEnv("ARCADEL_TEST_SQL_OTHER"); }
std::string refusing() { return getEnv("ARCADEL_TEST_SQL_REFUSING"); }
std::string down() { return getEnv("ARCADEL_TEST_SQL_DOWN"); }

#define NEED_SERVERS() \
  if (gesden().empty()) GTEST_SKIP() << "ARCADEL_TEST_SQL_GESDEN is not set"

}  // namespace

TEST(ServerSearchStandIn, BothViewsInOrder) {
  using V = std::vector<std::string>;
  InstanceRegistry reg;
  EXPECT_EQ(sqlInstances(), V{});
  reg.write(false, R"({"SQLEXPRESS": "MSSQL16.SQLEXPRESS", "MSSQLSERVER": "MSSQL16.MSSQLSERVER",
                       "INFOMED": "MSSQL16.INFOMED"})");
  EXPECT_EQ(sqlInstances(), (V{"localhost\\INFOMED", "localhost\\SQLEXPRESS", "localhost"}));
  reg.write(true, R"({"GESDEN_INFOMED": "127.0.0.1,14330", "infomed": "MSSQL10.INFOMED", "OTRA": 7})");
  EXPECT_EQ(sqlInstances(),
            (V{"localhost\\INFOMED", "127.0.0.1,14330", "localhost\\SQLEXPRESS", "localhost", "localhost\\OTRA"}));
  // A damaged 64-bit view adds nothing; the other view still counts.
  reg.write(false, "{no es json");
  EXPECT_EQ(sqlInstances(), (V{"127.0.0.1,14330", "localhost\\infomed", "localhost\\OTRA"}));
}

TEST(ServerSearchLive, FirstInstanceWithGesden) {
  NEED_SERVERS();
  InstanceRegistry reg;
  // Both views list INFOMED; SQLEXPRESS answers without GELITE, CONSULTA does not answer.
  reg.write(false, format(R"({"SQLEXPRESS": %q, "CONSULTA": %q, "INFOMED": %q})", other(), down(), gesden()));
  reg.write(true, format(R"({"INFOMED": %q})", gesden()));
  CapturedLog log;
  FoundServer found;
  ASSERT_FALSE(findServer("", found));
  EXPECT_EQ(found.server, gesden());
  EXPECT_TRUE(found.sysadmin);
  EXPECT_TRUE(log.lines.empty());

  // Without INFOMED first: the instance without GELITE and the silent one are passed by.
  reg.write(false, format(R"({"SQLEXPRESS": %q, "CONSULTA": %q, "GESDEN2": %q})", other(), down(), gesden()));
  reg.write(true, "{}");
  ASSERT_FALSE(findServer("", found));
  EXPECT_EQ(found.server, gesden());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(startsWith(log.lines[0], "instalador: " + down() + ": ")) << log.lines[0];
}

TEST(ServerSearchLive, ExplicitServer) {
  NEED_SERVERS();
  InstanceRegistry reg;
  reg.write(false, format(R"({"INFOMED": %q})", gesden()));
  FoundServer found;
  CapturedLog log;
  // It answers without GELITE: accepted; its membership query fails, so no sysadmin.
  ASSERT_FALSE(findServer(other(), found));
  EXPECT_EQ(found.server, other());
  EXPECT_FALSE(found.sysadmin);
  // It does not answer, or refuses the Windows user: its own error, and no other
  // candidate is tried.
  Err e = findServer(down(), found);
  ASSERT_TRUE(e);
  EXPECT_FALSE(isError(e, errLoginRefused));
  EXPECT_EQ(found.server, "");
  e = findServer(refusing(), found);
  EXPECT_TRUE(isError(e, errLoginRefused)) << e.text();
  EXPECT_EQ(e.text(), "SQL Server no acepta este usuario de Windows");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(startsWith(log.lines[0], "instalador: " + down() + ": ")) << log.lines[0];
  EXPECT_TRUE(startsWith(log.lines[1], "instalador: " + refusing() + ": ")) << log.lines[1];
  EXPECT_NE(log.lines[1].find("Login failed"), std::string::npos) << log.lines[1];
}

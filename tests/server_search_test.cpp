#include <gtest/gtest.h>

#include <map>

#include "program.h"
#include "server_search.h"

using namespace arcadel;

namespace {

// An error as the client layer gives it for a server's message number.
Err serverError(const std::string& text, int number) {
  auto info = std::make_shared<ErrorInfo>();
  info->text = text;
  info->serverNumbers = {number};
  return Err{info};
}

// The run log's lines (without time stamps) while the object lives.
struct CapturedLog {
  Writer saved = logw;
  std::vector<std::string> lines;
  CapturedLog() {
    logw = [this](std::string_view s) { lines.push_back(std::string(s.substr(20, s.size() - 21))); };
  }
  ~CapturedLog() { logw = saved; }
};

}  // namespace

TEST(ServerSearch, InstanceServerNames) {
  EXPECT_EQ(instanceServer("MSSQLSERVER"), "localhost");
  EXPECT_EQ(instanceServer("mssqlserver"), "localhost");
  EXPECT_EQ(instanceServer("INFOMED"), "localhost\\INFOMED");
  EXPECT_EQ(instanceServer("SQLEXPRESS"), "localhost\\SQLEXPRESS");
}

TEST(ServerSearch, InfomedFirstEachOnceOtherwiseInOrder) {
  using V = std::vector<std::string>;
  auto of = [](const V& names) {
    std::vector<InstalledInstance> out;
    for (const std::string& n : names) out.push_back({n, instanceServer(n)});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<InstalledInstance> found;
    V want;
  } cases[] = {
      {"registry order",
       of({"SQLEXPRESS", "MSSQLSERVER", "INFOMED"}),
       {"localhost\\INFOMED", "localhost\\SQLEXPRESS", "localhost"}},
      // Both views list the same instances; the names differ in letter case.
      {"both views",
       of({"SQLEXPRESS", "INFOMED", "sqlexpress", "Infomed", "mssqlserver", "MSSQLSERVER"}),
       {"localhost\\INFOMED", "localhost\\SQLEXPRESS", "localhost"}},
      {"stable within each group",
       of({"B", "INFOMED2", "A", "GESDEN_INFOMED", "C"}),
       {"localhost\\INFOMED2", "localhost\\GESDEN_INFOMED", "localhost\\B", "localhost\\A", "localhost\\C"}},
      {"none", {}, {}},
      // A server named by address (the Linux registry stand-in) sorts by the instance's name.
      {"addresses",
       {{"SQLEXPRESS", "127.0.0.1,1500"}, {"INFOMED", "127.0.0.1,1400"}, {"infomed", "127.0.0.1,1400"}},
       {"127.0.0.1,1400", "127.0.0.1,1500"}},
  };
  for (const Case& c : cases) EXPECT_EQ(instanceServers(c.found), c.want) << c.name;
}

TEST(ServerSearch, Candidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(searchCandidates("", {}), V{"localhost\\INFOMED"});
  // Found in the registry, it is tried first and not a second time at the end.
  EXPECT_EQ(searchCandidates("", {"localhost\\INFOMED", "localhost\\SQLEXPRESS", "localhost"}),
            (V{"localhost\\INFOMED", "localhost\\SQLEXPRESS", "localhost"}));
  EXPECT_EQ(searchCandidates("", {"LOCALHOST\\infomed"}), V{"LOCALHOST\\infomed"});
  EXPECT_EQ(searchCandidates("", {"localhost"}), (V{"localhost", "localhost\\INFOMED"}));
  // An explicit server is the only candidate.
  EXPECT_EQ(searchCandidates("SERVIDOR\\GESDEN", {"localhost\\INFOMED"}), V{"SERVIDOR\\GESDEN"});
}

TEST(ServerSearch, WalkAndErrorPrecedence) {
  const Err down = newError("[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable");
  const Err refused = serverError("[FreeTDS][SQL Server]Login failed for user 'recepcion'.", 18456);
  const std::map<std::string, Probe> answers = {
      {"gesden", {{}, 1, 1}},  {"gesden-user", {{}, 1, 0}},  {"vacio", {{}, 0, 1}},         {"vacio2", {{}, 0, 0}},
      {"caido", {down, 0, 0}}, {"rechaza", {refused, 0, 0}}, {"rechaza2", {refused, 0, 0}},
  };
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    bool explicitServer;
    std::string server;
    bool sysadmin;
    std::string error;  // "refused" for errLoginRefused
    std::vector<std::string> log;
  } cases[] = {
      {"first with GELITE", {"vacio", "caido", "gesden", "gesden-user"}, false, "gesden", true, "", {"caido"}},
      {"no sysadmin there", {"gesden-user", "gesden"}, false, "gesden-user", false, "", {}},
      {"answered outweighs refused",
       {"rechaza", "caido", "vacio2", "vacio"},
       false,
       "",
       false,
       "SQL Server en vacio2, pero sin la base GELITE",
       {"rechaza", "caido"}},
      {"all refuse", {"rechaza", "rechaza2"}, false, "", false, "refused", {"rechaza", "rechaza2"}},
      {"refused outweighs down",
       {"caido", "rechaza", "caido"},
       false,
       "",
       false,
       "refused",
       {"caido", "rechaza", "caido"}},
      {"only down: the last error", {"caido"}, false, "", false, down.text(), {"caido"}},
      {"explicit without GELITE", {"vacio2"}, true, "vacio2", false, "", {}},
      {"explicit refusing", {"rechaza"}, true, "", false, "refused", {"rechaza"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    CapturedLog log;
    FoundServer found;
    Err e = searchServers(
        c.candidates, c.explicitServer,
        [&](const std::string& s) {
          asked.push_back(s);
          return answers.at(s);
        },
        found);
    EXPECT_EQ(found.server, c.server) << c.name;
    EXPECT_EQ(found.sysadmin, c.sysadmin) << c.name;
    if (c.error == "refused") {
      EXPECT_TRUE(isError(e, errLoginRefused)) << c.name << ": " << e.text();
    } else {
      EXPECT_EQ(e.text(), c.error) << c.name;
    }
    std::vector<std::string> wantLog;
    for (const std::string& s : c.log) wantLog.push_back("instalador: " + s + ": " + answers.at(s).err.text());
    EXPECT_EQ(log.lines, wantLog) << c.name;
    // Found: nothing after it is asked.
    if (!c.server.empty()) {
      EXPECT_EQ(asked.back(), c.server) << c.name;
    }
  }
}

TEST(ServerSearch, AnInstalledInstanceThatDoesNotAnswerIsStopped) {
  const Err down = newError("[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable");
  const Err refused = serverError("[FreeTDS][SQL Server]Login failed for user 'recepcion'.", 18456);
  const std::map<std::string, Probe> answers = {
      {"localhost\\INFOMED", {down, 0, 0}}, {"localhost", {down, 0, 0}}, {"otro", {down, 0, 0}},
      {"rechaza", {refused, 0, 0}},         {"vacio", {{}, 0, 1}},
  };
  const std::vector<InstalledInstance> installed{{"INFOMED", "localhost\\INFOMED"}, {"MSSQLSERVER", "localhost"}};
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::string error;  // "stopped", "refused", or the text
    std::string instance;
  } cases[] = {
      {"the first installed one that is down", {"otro", "localhost\\INFOMED", "localhost"}, "stopped", "INFOMED"},
      {"down but not installed", {"otro"}, down.text(), ""},
      {"refused outweighs stopped", {"localhost\\INFOMED", "rechaza"}, "refused", ""},
      {"answered outweighs stopped",
       {"localhost\\INFOMED", "vacio"},
       "SQL Server en vacio, pero sin la base GELITE",
       ""},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    FoundServer found;
    Err e = searchServers(
        c.candidates, false, [&](const std::string& s) { return answers.at(s); }, found, installed);
    if (c.error == "stopped") {
      EXPECT_TRUE(isError(e, errServerStopped)) << c.name << ": " << e.text();
    } else if (c.error == "refused") {
      EXPECT_TRUE(isError(e, errLoginRefused)) << c.name << ": " << e.text();
    } else {
      EXPECT_EQ(e.text(), c.error) << c.name;
    }
    EXPECT_EQ(found.server, "") << c.name;
    EXPECT_EQ(found.stoppedInstance, c.instance) << c.name;
    EXPECT_EQ(found.stoppedServer, c.instance.empty() ? "" : "localhost\\" + c.instance) << c.name;
    EXPECT_EQ(found.stoppedError, c.instance.empty() ? "" : down.text()) << c.name;
  }
}

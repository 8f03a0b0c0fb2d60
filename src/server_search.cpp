/*
 * Lists the SQL Server instances of both registry views, turns them into an ordered list of server
 * names without repeats and walks it until one holds GELITE. findServer runs the chain:
 * installedInstances, instanceServers, searchCandidates, then searchServers with probeServer as
 * its probe. When the walk finds nothing, what the failed probes left behind decides which error
 * is returned.
 */
#include "server_search.h"

#include <algorithm>

#include "db.h"
#include "program.h"
#include "registry.h"
#include "runlog.h"
#include "text.h"

namespace arcadel {

namespace {

// The served product's instance, tried last when nothing else was found.
const char* const lastResort = defaultServer;
// Spent per candidate, one after another: three that do not answer can hold the search for about a
// minute.
constexpr double secondsPerCandidate = 20;

}  // namespace

const Err errServerStopped = newError("la instancia de SQL Server no responde (¿parada?)");

const char* const instanceNamesKey = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";

std::string instanceServer(const std::string& name) {
  return equalFold(name, "MSSQLSERVER") ? std::string("localhost") : "localhost\\" + name;
}

std::vector<InstalledInstance> installedInstances() {
  std::vector<InstalledInstance> out;
  // The 64-bit view goes first, so for a server listed in both views instanceServers keeps the
  // 64-bit entry.
  for (RegView view : {RegView::Bits64, RegView::Bits32}) {
    std::vector<RegValue> values;
    // A view that cannot be read lists no instance; the other view may.
    (void)regValues(RegHive::LocalMachine, instanceNamesKey, view, values);
    for (const RegValue& v : values) out.push_back({v.name, instanceValueServer(v)});
  }
  return out;
}

std::vector<std::string> instanceServers(const std::vector<InstalledInstance>& instances) {
  std::vector<InstalledInstance> unique;
  std::vector<std::string> seen;
  for (const InstalledInstance& i : instances) {
    std::string key = toLower(i.server);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    unique.push_back(i);
  }
  // "localhost" never holds the word, so the instance's name decides.
  std::stable_partition(unique.begin(), unique.end(),
                        [](const InstalledInstance& i) { return contains(toUpper(i.name), "INFOMED"); });
  std::vector<std::string> out;
  for (const InstalledInstance& i : unique) out.push_back(i.server);
  return out;
}

std::vector<std::string> sqlInstances() { return instanceServers(installedInstances()); }

std::vector<std::string> searchCandidates(const std::string& explicitServer,
                                          const std::vector<std::string>& instances) {
  if (!explicitServer.empty()) return {explicitServer};
  std::vector<std::string> all = instances, out, seen;
  // Goes through the same filter as the rest: if "localhost\infomed" is already listed as
  // installed, it keeps its earlier place and is not tried twice.
  all.push_back(lastResort);
  for (const std::string& candidate : all) {
    std::string key = toLower(candidate);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(candidate);
  }
  return out;
}

Probe probeServer(const std::string& server) {
  Probe p;
  // One deadline for the connection and both questions.
  Context ctx = withTimeout(background(), secondsPerCandidate);
  DB db;
  // master exists on every instance, so a server without GELITE still connects and counts as
  // reachable.
  if ((p.err = openDB(ctx, server, "", "", "master", db))) return p;
  // A failed question resets its number to 0 and leaves p.err empty: the server did answer, and
  // the walk must not take it for unreachable.
  if (queryInt(ctx, db, "SELECT COUNT(*) FROM sys.databases WHERE name = 'GELITE'", {}, p.gesden)) p.gesden = 0;
  if (queryInt(ctx, db, sysadminQuery, {}, p.member)) p.member = 0;
  return p;
}

Err searchServers(const std::vector<std::string>& candidates, bool explicitServer, const Prober& probe,
                  FoundServer& found, const std::vector<InstalledInstance>& installed) {
  found = FoundServer{};
  std::string firstReachable;
  bool loginRefused = false;
  const InstalledInstance* stopped = nullptr;
  Err stoppedErr;
  Err lastErr;
  for (const std::string& candidate : candidates) {
    Probe p = probe(candidate);
    if (p.err) {
      std::string code = errCode(p.err);
      if (code == "login_fallido") loginRefused = true;
      // No answer at all from an instance that Windows lists as installed.
      if (code == "sin_conexion" && !stopped)
        for (const InstalledInstance& i : installed)
          if (equalFold(i.server, candidate)) {
            // Points into installed, which outlives this call. Later candidates without an answer
            // do not replace it, so the name and the error belong to the same server.
            stopped = &i;
            stoppedErr = p.err;
          }
      logf("instalador: %s: %v", shownText(candidate), p.err);
      lastErr = p.err;
      continue;
    }
    if (p.gesden > 0 || explicitServer) {
      found.server = candidate;
      found.sysadmin = p.member == 1;
      return {};
    }
    // Reached when the server answered without GELITE. The walk goes on, since a later candidate
    // may hold it; if none does, the error names this first one, even when another refused the
    // login.
    if (firstReachable.empty()) firstReachable = candidate;
  }
  // A server that answered outweighs a refused login, which outweighs any other failure.
  if (!firstReachable.empty()) return errorf("SQL Server en %s, pero sin la base GELITE", firstReachable);
  if (loginRefused) return errLoginRefused;
  if (stopped) {
    found.stoppedInstance = stopped->name;
    found.stoppedServer = stopped->server;
    found.stoppedError = stoppedErr.text();
    return errServerStopped;
  }
  // An empty candidate list would end here with no error and no server; searchCandidates gives at
  // least one name.
  return lastErr;
}

Err findServer(const std::string& explicitServer, FoundServer& found) {
  std::vector<InstalledInstance> installed;
  // With an explicit server the registry is not read and installed stays empty, so
  // errServerStopped cannot come out; the connection's own error does.
  if (explicitServer.empty()) installed = installedInstances();
  return searchServers(searchCandidates(explicitServer, instanceServers(installed)), !explicitServer.empty(),
                       probeServer, found, installed);
}

}  // namespace arcadel

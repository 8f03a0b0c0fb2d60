// Finding Gesden's SQL Server instance on this computer: the installed
// instances from the registry, then the first one that holds GELITE.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

// One installed instance as the registry lists it: its name and the server
// name that reaches it ("localhost" or "localhost\NAME").
struct InstalledInstance {
  std::string name;
  std::string server;
};

// The registry key whose value names are the installed instances (HKEY_LOCAL_MACHINE).
extern const char* const instanceNamesKey;

// "localhost" for the default instance (MSSQLSERVER, any letter case), else
// "localhost\" followed by the name.
std::string instanceServer(const std::string& name);

struct RegValue;
// Platform part: the server name of one value of the instance key. Windows
// takes instanceServer of the value's name; the Linux registry stand-in also
// lets a value's data be the "host,port" address where the instance listens.
std::string instanceValueServer(const RegValue& v);

// The instances of the 64-bit registry view, then those of the 32-bit view,
// each in enumeration order. A view that cannot be read adds none.
std::vector<InstalledInstance> installedInstances();

// The server names of the instances: each once (ignoring letter case, at its
// first place), those whose name holds "INFOMED" first, otherwise in order.
std::vector<std::string> instanceServers(const std::vector<InstalledInstance>& instances);
// instanceServers of installedInstances; never fails.
std::vector<std::string> sqlInstances();

// The servers findServer tries, in order: the explicit one alone, else the
// instances followed by "localhost\INFOMED", each once (ignoring letter case).
std::vector<std::string> searchCandidates(const std::string& explicitServer, const std::vector<std::string>& instances);

// The first candidate that answers and holds GELITE (or the explicit server as
// soon as it answers), whether the Windows user is sysadmin there, and no
// error; or an empty name and the error that says why nothing was found. Each
// candidate gets 20 seconds; each one that cannot be reached leaves a log line.
struct FoundServer {
  std::string server;
  bool sysadmin = false;
  // With errServerStopped: the installed instance's name (as the registry
  // lists it), the server name that did not answer, and its connection error.
  std::string stoppedInstance, stoppedServer, stoppedError;
};
Err findServer(const std::string& explicitServer, FoundServer& found);

// An installed instance was tried and did not answer at all (its service is
// stopped, most likely), and no other server answered or refused the user.
extern const Err errServerStopped;

// What one candidate answered: the connection's error, or the number of
// databases called GELITE and the sysadmin membership (a failed question gives 0).
struct Probe {
  Err err;
  int64_t gesden = 0;
  int64_t member = 0;
};
using Prober = std::function<Probe(const std::string& server)>;
// Connects to server as the Windows user, within 20 seconds for everything.
Probe probeServer(const std::string& server);
// The walk of findServer over the candidates, asking probe.
// installed tells which candidates are installed instances: one of them that
// cannot be reached makes the error errServerStopped, unless a server answered
// or refused the user.
Err searchServers(const std::vector<std::string>& candidates, bool explicitServer, const Prober& probe,
                  FoundServer& found, const std::vector<InstalledInstance>& installed = {});

}  // namespace arcadel

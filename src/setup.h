// The setup command ("configurar"): the backup login, the folders, the copy
// password, the configuration file and the nightly task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "program.h"
#include "state.h"

namespace arcadel {

struct SetupOptions {
  std::string server = defaultServer;
  std::string dest;                  // empty: "copias" in the state directory
  std::string retention;             // as the user wrote it; empty: "diarias:7,mensuales:6"
  int64_t warnPct = 80;              // disk warning threshold, in percent
  bool noTask = false;               // no program copy and no nightly task
  bool noFolders = false;            // no included folders any more
  std::vector<std::string> folders;  // the included folders; none given keeps the configured ones
  std::string copyPassword;          // empty: keep the stored one, else ask at the console
  // The second destination (a removable disk or a share): none given keeps
  // the configured one, noSecond drops it. eject: after each good copy there.
  std::string secondDest;
  bool noSecond = false;
  bool eject = false;
  int64_t secondMaxDays = 7;  // days without a verified second copy before the report calls it a problem
  int64_t cloudWarnGB = 15;   // what the copies may take in the cloud before the report warns
  // Called with the installed program copy just before the task is created;
  // an error leaves the task uncreated. The installer writes the uninstall
  // entry here, so that no task is ever left without a way to remove it.
  std::function<Err(const std::string& program)> beforeTask;
};

// What stopped a setup, for the caller that shows it in its own words.
enum class SetupFailure {
  None,
  Input,
  Connection,
  NotAdministrator,
  UnsupportedServer,
  WindowsLoginsOnly,
  NoDatabases,
  BackupLogin,
  Folder,
  Password,
  Saving
};

struct SetupResult {
  int exitCode = 1;  // 0 done; 2 input the user can correct; 1 anything else
  SetupFailure failure = SetupFailure::None;
  std::string folder;  // with Folder: the folder that could not be made or protected
  bool taskInstalled = false;
  std::string program;  // the program the task runs "ahora" with (the installed copy), when one was placed
  Config config;        // the configuration saved, when it was
  std::vector<std::string> warnings;  // for the clinic, one sentence each (a destination folder others may write in)
};

// Setup as the command and the installer run it: the backup login, the
// folders, the copy password, the configuration and the nightly task, its
// messages to out.
SetupResult runSetup(const SetupOptions& opts, const Writer& out);

}  // namespace arcadel

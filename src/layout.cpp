#include "layout.h"

#include "osenv.h"
#include "paths.h"

namespace arcadel {

std::string stateDir() {
  std::string base = getEnv("ProgramData");
  if (base.empty()) base = defaultProgramData();
  return joinPath(base, "Arcadel");
}

std::string programDir() {
  std::string base = getEnv("ProgramFiles");
  if (base.empty()) base = defaultProgramFiles();
  return joinPath(base, "Arcadel");
}

static std::string inState(const char* name) { return joinPath(stateDir(), name); }

std::string configPath() { return inState(configFileName); }
std::string statusPath() { return inState(statusFileName); }
std::string restoreResultPath() { return inState(restoreResultFileName); }
std::string logPath() { return inState(logFileName); }
std::string rotatedLogPath() { return logPath() + ".1"; }
std::string runLockPath() { return inState(runLockFileName); }
std::string installerLockPath() { return inState(installerLockFileName); }
std::string ledgerPath() { return inState(ledgerFileName); }
std::string recoveryRecordPath() { return inState(recoveryRecordFileName); }
std::string taskDefinitionPath() { return inState(taskDefinitionFileName); }
std::string defaultStaging() { return inState(stagingFolderName); }
std::string defaultDestination() { return inState(copiesFolderName); }
std::string programCopyPath() { return joinPath(programDir(), programFileName); }
std::string silentProgramPath() { return joinPath(programDir(), silentProgramName); }
std::vector<std::string> earlierProgramCopies() { return {inState(programFileName), inState(silentProgramName)}; }
std::string accessScriptPath() { return inState(accessScriptFileName); }

std::string tempPathOf(const std::string& path) { return path + ".tmp"; }

std::vector<std::string> stateFileNames() {
  std::vector<std::string> names;
  for (const char* name : {configFileName, statusFileName, restoreResultFileName, taskDefinitionFileName,
                           ledgerFileName, recoveryRecordFileName}) {
    names.push_back(name);
    names.push_back(tempPathOf(name));
  }
  names.push_back(logFileName);
  names.push_back(std::string(logFileName) + ".1");
  names.push_back(tempPathOf(programFileName));
  names.push_back(tempPathOf(silentProgramName));
  return names;
}

std::vector<std::string> administeredStateFiles() {
  std::vector<std::string> names;
  for (const char* name : {configFileName, restoreResultFileName, recoveryRecordFileName, taskDefinitionFileName}) {
    names.push_back(name);
    names.push_back(tempPathOf(name));
  }
  names.push_back(accessScriptFileName);
  return names;
}

}  // namespace arcadel

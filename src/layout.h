// What the program keeps in its state directory, by name: every unit that
// reads, writes or removes one of these files asks here.
#pragma once

#include <string>
#include <vector>

namespace arcadel {

// %ProgramData%\Arcadel.
std::string stateDir();
// %ProgramFiles%\Arcadel: the installed program, which only administrators
// may change.
std::string programDir();

inline constexpr const char* configFileName = "config.json";
inline constexpr const char* statusFileName = "estado.json";
inline constexpr const char* restoreResultFileName = "prueba.json";
inline constexpr const char* logFileName = "copia.log";
inline constexpr const char* runLockFileName = "copia.lock";
inline constexpr const char* installerLockFileName = "instalacion.lock";
inline constexpr const char* ledgerFileName = "historial.json";
inline constexpr const char* recoveryRecordFileName = "recuperacion.json";
inline constexpr const char* taskDefinitionFileName = "tarea.xml";
inline constexpr const char* stagingFolderName = "temporal";
inline constexpr const char* copiesFolderName = "copias";
// The program copy that setup installs in the program folder for the nightly
// task and the uninstall entry, and its windowless twin that the task runs.
inline constexpr const char* programFileName = "arcadel.exe";
inline constexpr const char* silentProgramName = "arcadel-silent.exe";
// The script for the technician that removes the backup login by hand, which
// uninstall leaves when it cannot enter SQL Server.
inline constexpr const char* accessScriptFileName = "quitar-acceso-arcadel.sql";

std::string configPath();
std::string statusPath();
std::string restoreResultPath();
std::string logPath();
// Where the log goes when it grows past its size.
std::string rotatedLogPath();
std::string runLockPath();
std::string installerLockPath();
std::string ledgerPath();
std::string recoveryRecordPath();
std::string taskDefinitionPath();
std::string defaultStaging();
std::string defaultDestination();
std::string programCopyPath();
std::string silentProgramPath();
// Where earlier versions installed the two copies: in the state directory.
std::vector<std::string> earlierProgramCopies();
std::string accessScriptPath();

// The files of the state directory that only an elevated command writes, so
// that the user who runs setup may only read them: the configuration, the
// restore test's and the recovery's results, the task definition and the
// technician's script (with their temporary names).
std::vector<std::string> administeredStateFiles();

// The name a file is written under before it replaces path in one rename.
std::string tempPathOf(const std::string& path);

// Every file of the state directory that uninstall removes (the run lock and
// the program copies apart), with their temporary names.
std::vector<std::string> stateFileNames();

}  // namespace arcadel

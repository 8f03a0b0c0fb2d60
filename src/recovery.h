// The recovery after a breakdown: the databases of an archive restored into
// the clinic's SQL Server, on the same computer or on a new one. What is there
// now is first saved in a safety archive beside the copies; nothing changes
// before the whole archive has been read back and the user has confirmed.
#pragma once

#include <string>
#include <vector>

#include "screen.h"
#include "program.h"
#include "restore_steps.h"

namespace arcadel {

// The word that confirms the recovery, and the words that confirm going on
// when what is there now cannot be saved first.
inline constexpr const char* recoverConfirmWord = "RECUPERAR";
inline constexpr const char* withoutSafetyWord = "SIN COPIA";
// Deflate level of the safety archive's backups (zlib's fastest).
inline constexpr int safetyCopyLevel = 1;

// The time that an archive's LEEME.txt states ("Fecha: DD/MM/YYYY HH:MM");
// false when it states none.
bool manifestTime(const std::string& text, LocalTime& t);

// Where a database's files go. Each file of the backup keeps the place of the
// live file with its logical name; any other goes beside the live files of its
// kind, or into the instance's default folder when the database is new.
struct LiveFile {
  std::string logical;
  bool log = false;
  std::string physical;
};
struct FilePlace {
  std::string logical;
  std::string physical;
};
std::vector<FilePlace> placeFiles(const std::string& database, const std::vector<file>& backup,
                                  const std::vector<LiveFile>& live, const std::string& dataDir,
                                  const std::string& logDir);
// The RESTORE statement, one MOVE per file; REPLACE only over the database
// that exists (a new one never overwrites a file that is already there).
std::string recoverStatement(size_t files, bool replace);

// Whether a RESTORE that failed with these SQL Server error numbers was
// refused before it started, leaving the database as it was; any other
// failure may have left it part-way.
bool refusedBeforeStart(const std::vector<int>& serverNumbers);

// Databases that are never recovered: the system's and the restore test's.
bool systemDatabase(const std::string& name);

struct RecoveryOptions {
  std::string archive;                 // empty: the newest of the configured destination
  std::string server;                  // empty: the configured one, else defaultServer
  std::vector<std::string> databases;  // empty: every database backup of the archive
  bool closeConnections = false;       // end other sessions instead of stopping
  bool pause = false;                  // wait for Enter before the window closes
};

struct RecoveryResult {
  int exitCode = 1;             // 0 recovered; 2 cancelled or usage; 1 anything else
  bool restoreStarted = false;  // some database is no longer as it was
  std::string safetyArchive;    // the archive of what was there before, when one was made
};

// The recovery, with its dialogue on in and out.
RecoveryResult runRecovery(const RecoveryOptions& opts, LineReader& in, const Writer& out);

}  // namespace arcadel

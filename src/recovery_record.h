// "recuperacion.json" in the state directory: what the last recovery that
// was confirmed did, for the status report. Written only by the recovery.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "json.h"

namespace arcadel {

// The recovery's result (resultado).
inline constexpr const char* recoveryDone = "correcta";                         // every database back, checks passed
inline constexpr const char* recoveryChecksFailed = "comprobaciones_fallidas";  // every database back
inline constexpr const char* recoveryUnfinished = "no_terminada";               // some database not back
inline constexpr const char* recoveryNothingChanged = "sin_cambios";            // it stopped before any RESTORE

// What became of one database (estado).
inline constexpr const char* databaseRecovered = "recuperada";
inline constexpr const char* databasePartWay = "a_medias";  // its RESTORE started and did not end
inline constexpr const char* databaseUnchanged = "sin_cambios";

struct RecoveredDatabase {
  std::string Name;   // nombre
  std::string State;  // estado
};

struct RecoveryRecord {
  std::string At;                            // at: when it ended, status time
  std::string File;                          // archivo: the archive recovered from, as a path
  std::string ArchiveTime;                   // copia_del: the archive's own date, status time
  std::string Result;                        // resultado
  std::string Before;                        // antes: the safety archive of what was there, "" when none was made
  std::vector<RecoveredDatabase> Databases;  // bases
};

JsonValue toJson(const RecoveryRecord& r);
// A record without its time, archive or result says nothing and is an error.
Err readRecoveryRecord(const std::string& path, RecoveryRecord& r);

}  // namespace arcadel

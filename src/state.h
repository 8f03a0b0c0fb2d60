// The state directory and the records kept in it: "config.json" (Config) and
// "estado.json" (Status), written atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "json.h"
#include "layout.h"

namespace arcadel {

struct Config {
  std::string Server;         // sql_server
  std::string Login;          // sql_login
  std::string LoginPassword;  // sql_password (sealed)
  // sql_password_nueva (sealed), omitted when empty: the password that a setup
  // was giving the login when it stopped before writing its configuration.
  std::string PendingLoginPassword;
  std::vector<std::string> Databases;  // databases (null when empty)
  std::string Dest;                    // destino
  std::string Staging;                 // temporal
  std::string Retention;               // retencion
  int64_t WarnPct = 0;                 // aviso_disco_pct
  std::string ZipPassword;             // contrasena_copias (sealed)
  std::string ServiceAccount;          // cuenta_servicio_sql, omitted when empty
  std::vector<std::string> Folders;    // carpetas, omitted when empty
  // sin_tarea, omitted when false: setup was told not to create the nightly
  // task, so its absence is the clinic's choice and not a fault.
  bool NoTask = false;
  // segunda_carpeta, omitted when empty: a folder on a removable disk or a
  // network share that gets a copy of each night's verified archive.
  std::string SecondDest;
  // segunda_carpeta_expulsar, omitted when false: the disk is ejected after a
  // good copy, so that it is not left attached for ransomware to reach.
  bool SecondEject = false;
  // segunda_carpeta_desde, omitted when empty: when setup was given that
  // folder (status time), from when its first copy is awaited.
  std::string SecondSince;
  // segunda_copia_dias, omitted when 0 (7): days without a verified copy in
  // the second folder from which the status report calls it a problem.
  int64_t SecondMaxDays = 0;
  // aviso_nube_gb, omitted when 0 (15): what the destination may take in the
  // cloud (the folder and Drive's trash) before the status report warns.
  int64_t CloudWarnGB = 0;
};

struct DBSize {
  std::string Name;      // nombre
  int64_t RawBytes = 0;  // bak_bytes
  int64_t ZipBytes = 0;  // zip_bytes
  // datos_bytes, omitted when 0: its data files as SQL Server gives them
  // (what the size limit of SQL Server Express counts), asked on Express only.
  int64_t DataBytes = 0;
};

struct FolderStat {
  std::string Path;      // ruta
  int64_t Files = 0;     // archivos
  int64_t RawBytes = 0;  // bytes
  int64_t Skipped = 0;   // omitidos, omitted when 0
};

struct Status {
  std::string At;                    // at
  std::string Status;                // status: "en_curso", "ok", "error"
  std::string Error;                 // error
  std::string File;                  // archivo
  int64_t RawBytes = 0;              // bak_bytes
  int64_t ZipBytes = 0;              // zip_bytes
  double Seconds = 0;                // segundos
  bool Verified = false;             // verificada
  double DestUsedPct = 0;            // disco_usado_pct
  std::string Warning;               // aviso
  std::vector<std::string> Deleted;  // borradas
  int64_t Copies = 0;                // copias_guardadas
  std::vector<DBSize> Databases;     // bases
  std::vector<FolderStat> Folders;   // carpetas
  // sql_express, omitted when false: the server is an Express edition, whose
  // databases stop growing at 10 GB (the sizes are in Databases).
  bool SqlExpress = false;
  // limite_express_bytes, omitted when 0: that edition's limit for this server's version.
  int64_t ExpressLimit = 0;
  // bases_sin_copia, omitted when empty: databases of the server that the
  // configuration does not name, so no archive holds them.
  std::vector<std::string> Unprotected;
  // segunda_copia, omitted when there is no second folder or the run did not
  // get as far: what tonight's run did there (secondCopy* below).
  std::string SecondCopy;
  // segunda_copia_ultima, omitted when never: when the second folder last
  // received a copy that was read back there (status time).
  std::string SecondLast;
  // segunda_borradas, omitted when empty: what retention deleted there.
  std::vector<std::string> SecondDeleted;
};

// What a run did in the second folder ("segunda_copia").
inline constexpr const char* secondCopyDone = "hecha";           // copied and read back there
inline constexpr const char* secondCopyUpToDate = "al_dia";      // it already held the newest archive
inline constexpr const char* secondCopyAbsent = "no_conectada";  // its disk or share is not there
inline constexpr const char* secondCopyFailed = "fallida";       // there, but the copy did not succeed

// "prueba.json": the result of the last restore test.
struct RestoreResult {
  std::string File;  // archivo: the archive tested, as a path
  std::string At;    // at: when the test ended, RFC 3339 with offset
  bool Ok = false;   // ok
  // juzgada (written only when false): whether the test got as far as judging
  // the archive; one that could not (no administrator, no server, no room)
  // says nothing of it, and motivo says why.
  bool Judged = true;
  std::string Reason;
};

JsonValue toJson(const Config& c);
JsonValue toJson(const Status& s);
Err fromJson(const JsonReader& r, Config& c);
Err fromJson(const JsonReader& r, Status& s);

// Writes the value's text to path + ".tmp" and renames it over path, so a
// reader finds the old or the new file, never half of one.
Err saveJSON(const std::string& path, const JsonValue& value);
inline Err saveJSON(const std::string& path, const Config& c) { return saveJSON(path, toJson(c)); }
inline Err saveJSON(const std::string& path, const Status& s) { return saveJSON(path, toJson(s)); }
// The same for a file that only an elevated command writes (config.json,
// prueba.json, recuperacion.json): the file is created anew with its own list
// (stateFileAccess), so that the user who ran setup may read it but neither
// change, replace nor delete it.
Err saveAdministeredJSON(const std::string& path, const JsonValue& value);
// "config.json", that way.
Err saveConfig(const Config& c);

Err loadConfig(Config& c);
Err readStatus(Status& s);
// A result without one of its three keys is an error too: it says nothing.
Err readRestoreResult(const std::string& path, RestoreResult& r);
JsonValue toJson(const RestoreResult& r);

}  // namespace arcadel

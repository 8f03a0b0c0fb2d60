#include "backup_login.h"

#include "access.h"
#include "db.h"
#include "fs.h"
#include "layout.h"
#include "paths.h"
#include "pe.h"
#include "registry.h"
#include "server_version.h"
#include "subprocess.h"
#include "runlog.h"
#include "state.h"
#include "text.h"
#include "trust.h"

namespace arcadel {

namespace {

const char* const loginStatement =
    "IF SUSER_ID(N'%[1]s') IS NULL CREATE LOGIN [%[1]s] WITH PASSWORD = N'%[2]s', CHECK_POLICY = OFF, "
    "DEFAULT_DATABASE = [master] ELSE ALTER LOGIN [%[1]s] WITH PASSWORD = N'%[2]s'";
// A user that is already there may belong to no login: a database restored
// from an archive keeps the user of the login that existed when the archive
// was made, and a login made again since (another server, a reinstall) is
// another login to SQL Server. The ALTER USER gives it back to the login.
const char* const userStatement =
    "USE [%[2]s]; IF USER_ID(N'%[1]s') IS NULL CREATE USER [%[1]s] FOR LOGIN [%[1]s]; "
    "ALTER USER [%[1]s] WITH LOGIN = [%[1]s]; "
    "ALTER ROLE db_backupoperator ADD MEMBER [%[1]s]; ALTER ROLE db_denydatawriter ADD MEMBER [%[1]s];";
// Before SQL Server 2012 ALTER ROLE knows no ADD MEMBER: the procedure every version has.
const char* const userStatementBefore2012 =
    "USE [%[2]s]; IF USER_ID(N'%[1]s') IS NULL CREATE USER [%[1]s] FOR LOGIN [%[1]s]; "
    "ALTER USER [%[1]s] WITH LOGIN = [%[1]s]; "
    "EXEC sp_addrolemember N'db_backupoperator', N'%[1]s'; EXEC sp_addrolemember N'db_denydatawriter', N'%[1]s';";

// In the main database the login may also read how many rows each table has
// (the partition figures, and the tables' names to find them): the nightly run
// records them around its backup, as the evidence a restore test holds a copy
// against. Neither right reads a row of data.
const char* const countRightsStatement = " GRANT VIEW DATABASE STATE TO [%[1]s]; GRANT VIEW DEFINITION TO [%[1]s];";

bool lettersAndDigits(const std::string& s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

Err backupLoginStatements(const std::string& login, const std::string& password,
                          const std::vector<std::string>& databases, std::vector<std::string>& statements,
                          const ServerVersion& server) {
  statements.clear();
  if (!isOwnLogin(login)) return errorf("el login %q no es de este programa", login);
  if (password.empty() || !lettersAndDigits(password))
    return newError("la contraseña generada tiene caracteres no permitidos");
  std::vector<std::string> out{format(loginStatement, login, password)};
  for (const std::string& d : databases) {
    std::string user;
    if (Err e = backupUserStatement(login, d, user, server)) return e;
    out.push_back(user);
  }
  statements = std::move(out);
  return {};
}

Err backupUserStatement(const std::string& login, const std::string& database, std::string& statement,
                        const ServerVersion& server) {
  if (!isOwnLogin(login)) return errorf("el login %q no es de este programa", login);
  if (!validIdent(database)) return errorf("nombre de base de datos no válido: %q", database);
  statement = format(hasAlterRoleMember(server) ? userStatement : userStatementBefore2012, login, database);
  if (equalFold(database, mainDatabase)) statement += format(countRightsStatement, login);
  return {};
}

// --- The backup login's rights (checkBackupLogin) ---

Err rightsQuery(const std::string& db, std::string& sql, const ServerVersion& server) {
  sql.clear();
  // The name stands between brackets in the text: only a safe identifier may.
  if (!validIdent(db)) return errorf("nombre de base de datos no válido: %q", db);
  // IS_ROLEMEMBER came with SQL Server 2012; IS_MEMBER says the same of the connected user everywhere.
  const char* member = hasAlterRoleMember(server) ? "IS_ROLEMEMBER" : "IS_MEMBER";
  sql = format(
      "USE [%[1]s]; SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','BACKUP DATABASE'),0), "
      "ISNULL(%[2]s('db_datawriter'),0), ISNULL(%[2]s('db_owner'),0)",
      db, member);
  return {};
}

void appendRightsProblems(std::vector<std::string>& problems, const std::string& db, int64_t mayBackup,
                          int64_t isWriter, int64_t isOwner) {
  if (mayBackup != 1) problems.push_back(db + ":sin BACKUP");
  // Either role allows writing, so one is enough: the values 1, 0, 1 for GELITE add just
  // "GELITE:puede escribir".
  if (isWriter != 0 || isOwner != 0) problems.push_back(db + ":puede escribir");
}

namespace {

// The rights to count rows in the main database; d is a safe identifier (checked by rightsQuery before).
std::string countRightsQuery(const std::string& d) {
  return format(
      "USE [%s]; SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','VIEW DATABASE STATE'),0), "
      "ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','VIEW DEFINITION'),0)",
      d);
}

// n integers of the first row.
Err queryInts(const Context& ctx, DB& db, const std::string& sql, int64_t* v, size_t n) {
  ResultSet rs;
  if (Err e = querySQL(ctx, db, sql, {}, rs)) return e;
  if (rs.rows.empty()) return ErrNoRows;
  const std::vector<SqlValue>& row = rs.rows[0];
  if (row.size() < n)
    return errorf("sql: expected %d destination arguments in Scan, not %d", int64_t(n), int64_t(row.size()));
  for (size_t i = 0; i < n; i++)
    if (Err e = scanInt(row[i], v[i])) return errorf("sql: Scan error on column index %d: %v", int64_t(i), e);
  return {};
}

}  // namespace

Err checkBackupLogin(const Context& ctx, const Config& c, const std::string& pw, std::vector<std::string>& problems) {
  problems.clear();
  DB db;
  if (Err e = openDB(ctx, c.Server, c.Login, pw, "master", db)) return e;
  ServerVersion server;
  if (Err e = serverVersion(ctx, db, server)) return e;
  std::vector<std::string> words;
  int64_t sysadmin = 0;
  if (Err e = queryInt(ctx, db, sysadminQuery, {}, sysadmin)) return e;
  if (sysadmin != 0) words.push_back("sysadmin");
  for (const std::string& d : c.Databases) {
    std::string sql;
    if (Err e = rightsQuery(d, sql, server)) return e;
    int64_t v[3];
    if (Err e = queryInts(ctx, db, sql, v, 3)) return e;
    appendRightsProblems(words, d, v[0], v[1], v[2]);
    if (equalFold(d, mainDatabase)) {
      int64_t count[2];
      if (Err e = queryInts(ctx, db, countRightsQuery(d), count, 2)) return e;
      if (count[0] != 1 || count[1] != 1) words.push_back(d + ":no puede contar filas");
    }
  }
  problems = std::move(words);
  return {};
}

// --- Folder right and installed copy ---

Err protectStateDir(const std::string& dir) {
  std::string user;
  if (Err e = currentUserSid(user)) return e;
  // The files that only an elevated command writes stay readable by the user
  // alone; the staging and copies folders get their own lists.
  std::vector<OwnEntry> own;
  for (const std::string& name : administeredStateFiles()) own.push_back({name, false, stateFileAccess(user)});
  for (const std::string& p : earlierProgramCopies()) own.push_back({baseName(p), false, stateFileAccess(user)});
  for (const char* name : {stagingFolderName, copiesFolderName}) own.push_back({name, true, {}});
  if (Err e = applyAccess(dir, stateDirAccess(user), own)) return e;
  std::vector<DirEntry> entries;
  if (Err e = listDir(dir, entries)) return e;
  for (const DirEntry& d : entries) {
    if (d.info.isDir || !endsWith(toLower(d.name), ".dll")) continue;
    std::string path = joinPath(dir, d.name);
    if (Err e = removeFile(path)) return e;
    logf("borrado %s: Arcadel no usa bibliotecas en su carpeta", shownText(path));
  }
  return {};
}

Err protectStaging(const std::string& dir) {
  std::string user;
  if (Err e = currentUserSid(user)) return e;
  return applyAccess(dir, stagingAccess(user));
}

Err protectDestination(const std::string& dir) {
  std::string user;
  if (Err e = currentUserSid(user)) return e;
  return applyAccess(dir, destinationFolderAccess(user));
}

namespace {

// Creates dir (and any missing parents, as plain folders) with access in
// place from the start; created tells whether it was missing.
Err createWithAccess(const std::string& dir, const FolderAccess& access, bool& created) {
  created = false;
  if (dir.empty()) return emptyPathError("mkdir");
  if (Err e = mkdirAll(dirName(dir))) return e;
  Err e = createDirWithAccess(dir, access);
  FileInfo info;
  if (e && isExist(e) && !statPath(dir, info) && info.isDir) return {};
  created = !e;
  return e;
}

}  // namespace

Err createStaging(const std::string& dir) {
  std::string user;
  if (Err e = currentUserSid(user)) return e;
  bool created = false;
  return createWithAccess(dir, stagingAccess(user), created);
}

Err createDestination(const std::string& dir, bool& created) {
  std::string user;
  if (Err e = currentUserSid(user)) return e;
  return createWithAccess(dir, destinationFolderAccess(user), created);
}

std::string destinationWarning(const std::string& dir) {
  std::string user;
  FolderFacts facts;
  if (currentUserSid(user) || folderFacts(dir, facts) || !facts.exists || !facts.isDir) return "";
  if (!facts.holdsRights)
    return format(
        "la carpeta %s está en un disco que no guarda permisos (FAT o exFAT): cualquier usuario de este "
        "ordenador puede borrar o cambiar las copias.",
        dir);
  for (const std::string& w : facts.writers)
    if (!allowedWriter(w, user))
      return format(
          "en la carpeta %s pueden escribir otros usuarios de este ordenador (%s): podrían borrar o "
          "cambiar las copias; mejor una carpeta solo tuya, o que tu técnico le quite ese permiso.",
          dir, w);
  return "";
}

namespace {

// Before SQL Server 2008 R2 SP1 the server cannot say: the service's entry in
// the registry of this computer, where the instance runs, can.
std::string serviceAccountFromRegistry(const Context& ctx, DB& admin) {
  ResultSet rs;
  std::string instance;
  if (querySQL(ctx, admin, "SELECT CAST(SERVERPROPERTY('InstanceName') AS nvarchar(128))", {}, rs) || rs.rows.empty() ||
      rs.rows[0].empty())
    return "";
  if (!rs.rows[0][0].null && scanText(rs.rows[0][0], instance)) return "";
  std::string service = instance.empty() ? "MSSQLSERVER" : "MSSQL$" + instance;
  std::vector<RegValue> values;
  if (regValues(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\" + service, RegView::Bits64, values))
    return "";
  for (const RegValue& v : values)
    if (equalFold(v.name, "ObjectName") && !v.isDword) return v.text;
  return "";
}

}  // namespace

std::string serviceAccountOf(const Context& ctx, DB& admin) {
  ServerVersion server;
  if (!serverVersion(ctx, admin, server) && !hasServerServicesView(server))
    return serviceAccountFromRegistry(ctx, admin);
  ResultSet services;
  std::string account;
  if (!querySQL(ctx, admin,
                "SELECT TOP 1 service_account FROM sys.dm_server_services WHERE servicename LIKE 'SQL Server (%'", {},
                services) &&
      !services.rows.empty() && !services.rows[0].empty() && !scanText(services.rows[0][0], account))
    return account;
  return "";
}

Err remakeStaging(const std::string& dir, const std::string& serviceAccount) {
  // An empty dir means nothing to do here, although createStaging would refuse it. An existing
  // path is returned as it is, without touching its rights.
  if (dir.empty() || pathExists(dir)) return {};
  if (Err e = createStaging(dir)) return errorf("carpeta %s: %v", dir, e);
  if (!serviceNeedsGrant(serviceAccount)) return {};
  if (Err e = grantModify(dir, serviceAccount))
    return errorf("permiso del servicio de SQL Server (%s) sobre %s: %v", serviceAccount, dir, e);
  logf("  carpeta temporal creada de nuevo, con permiso para el servicio de SQL Server (%s): %s", serviceAccount, dir);
  return {};
}

bool serviceNeedsGrant(const std::string& account) {
  return !account.empty() && !equalFold(account, "LocalSystem") && !equalFold(account, "NT AUTHORITY\\SYSTEM");
}

Err grantModify(const std::string& dir, const std::string& account) {
  std::string who = account, sid;
  // The star tells icacls that a SID follows; when the lookup fails, who keeps the plain account
  // name.
  if (!accountSid(account, sid)) who = "*" + sid;
  std::string out;
  if (Err err = runCombined("icacls", {dir, "/grant", who + ":(OI)(CI)M"}, out)) return toolError("icacls", err, out);
  return {};
}

namespace {

// Writes data to dst + ".tmp" and renames it over dst. A failed write leaves no
// ".tmp" file; after a failed rename it is removed too.
Err placeProgram(const std::string& dst, const std::string& data, bool& renameFailed) {
  renameFailed = false;
  std::string tmp = tempPathOf(dst);
  // Best effort: a ".tmp" left behind goes with uninstall, or is replaced by the next setup.
  if (Err e = writeFileSynced(tmp, data, 0755)) {
    (void)removeFile(tmp);
    return e;
  }
  // The new bytes are complete in the ".tmp" file before this step, so a failed write never
  // touches the program already at dst.
  if (Err e = renameReplace(tmp, dst)) {
    (void)removeFile(tmp);
    // Set only here, so that callers can tell a target that may be in use from a failed write.
    renameFailed = true;
    return e;
  }
  // Best effort: the rename reaches the disk with the folder's next flush in any case.
  (void)syncDir(dirName(dst));
  return {};
}

}  // namespace

Err installCopy(const std::string& exe, std::string& installed) {
  installed.clear();
  std::vector<std::string> notes;
  Err e = trustProgramFolder(notes);
  for (const std::string& n : notes) logf("AVISO: %s", n);
  if (!e) e = applyAccess(programDir(), programFolderAccess());
  if (e) return errorf("no se pudo preparar la carpeta del programa %s: %v", programDir(), e);
  std::string dst = programCopyPath();
  // Windows file names compare without regard to letter case.
  if (equalFold(cleanPath(exe), cleanPath(dst))) {
    installed = dst;
    return {};
  }
  std::string data;
  if (Err readErr = readFile(exe, data)) return errorf("no se pudo leer el programa %s: %v", exe, readErr);
  bool renameFailed = false;
  if (Err err = placeProgram(dst, data, renameFailed)) {
    // The installed copy is running (the nightly task, say) and cannot be
    // replaced: it stays what the task runs until the next setup.
    FileInfo existing;
    if (renameFailed && !statPath(dst, existing) && existing.isRegular) {
      logf("no se pudo instalar el programa en %s (¿en marcha?): se queda el que ya había: %v", dst, err);
      installed = dst;
      return {};
    }
    return errorf("no se pudo instalar el programa en %s: %v", dst, err);
  }
  installed = dst;
  return {};
}

bool programFolderWritable() {
  // The folder itself, or the nearest one above it that exists: a file made
  // there and removed at once.
  std::string dir = programDir();
  while (!pathExists(dir) && dirName(dir) != dir) dir = dirName(dir);
  File probe;
  std::string path;
  bool ok = !createTempFile(dir, "arcadel-prueba-*.tmp", probe, path);
  (void)probe.close();
  if (!path.empty()) (void)removeFile(path);
  return ok;
}

void removeEarlierCopies(const std::string& exe) {
  for (const std::string& p : earlierProgramCopies()) {
    for (const std::string& path : {p, tempPathOf(p)}) {
      // A copy that runs this setup goes with the next one.
      if (equalFold(cleanPath(exe), cleanPath(path)) || !pathExists(path)) continue;
      if (Err e = removeFile(path)) logf("no se pudo borrar la copia anterior del programa %s: %v", path, e);
      else logf("borrada la copia anterior del programa %s: el programa está ahora en %s", path, programDir());
    }
  }
}

std::string installSilentCopy(const std::string& exe, const std::string& fallback) {
  std::string dst = silentProgramPath();
  if (equalFold(cleanPath(exe), cleanPath(dst))) return exe;
  std::string data;
  Err err = readFile(exe, data);
  // The change is made to the bytes in memory, so exe itself stays as it is. Each step runs only
  // if the one before succeeded, and the single log line below serves all three.
  if (!err) err = windowlessProgram(data);
  bool renameFailed = false;
  if (!err) err = placeProgram(dst, data, renameFailed);
  if (err) {
    logf("no se pudo instalar el programa sin ventana en %s%s: %v", dst, renameFailed ? " (¿en marcha?)" : "", err);
    return fallback;
  }
  return dst;
}

}  // namespace arcadel

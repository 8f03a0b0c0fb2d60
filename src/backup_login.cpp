#include "backup_login.h"

#include "db.h"
#include "fs.h"
#include "paths.h"
#include "subprocess.h"
#include "runlog.h"
#include "state.h"
#include "text.h"

namespace arcadel {

// --- The backup login's rights (checkBackupLogin) ---

Err rightsQuery(const std::string& db, std::string& sql) {
  sql.clear();
  // The name stands between brackets in the text: only a safe identifier may.
  if (!validIdent(db)) return errorf("nombre de base de datos no válido: %q", db);
  sql = format("USE [%s]; SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','BACKUP DATABASE'),0), "
               "ISNULL(IS_ROLEMEMBER('db_datawriter'),0), ISNULL(IS_ROLEMEMBER('db_owner'),0)",
               db);
  return {};
}

void appendRightsProblems(std::vector<std::string>& problems, const std::string& db, int64_t mayBackup,
                          int64_t isWriter, int64_t isOwner) {
  if (mayBackup != 1) problems.push_back(db + ":sin BACKUP");
  if (isWriter != 0 || isOwner != 0) problems.push_back(db + ":puede escribir");
}

Err checkBackupLogin(const Context& ctx, const Config& c, const std::string& pw, std::vector<std::string>& problems) {
  problems.clear();
  DB db;
  if (Err e = openDB(ctx, c.Server, c.Login, pw, "master", db)) return e;
  std::vector<std::string> words;
  int64_t sysadmin = 0;
  if (Err e = queryInt(ctx, db, sysadminQuery, {}, sysadmin)) return e;
  if (sysadmin != 0) words.push_back("sysadmin");
  for (const std::string& d : c.Databases) {
    std::string sql;
    if (Err e = rightsQuery(d, sql)) return e;
    ResultSet rs;
    if (Err e = querySQL(ctx, db, sql, {}, rs)) return e;
    if (rs.rows.empty()) return ErrNoRows;
    const std::vector<SqlValue>& row = rs.rows[0];
    if (row.size() < 3) return errorf("sql: expected 3 destination arguments in Scan, not %d", int64_t(row.size()));
    int64_t v[3];
    for (size_t i = 0; i < 3; i++)
      if (Err e = scanInt(row[i], v[i])) return errorf("sql: Scan error on column index %d: %v", int64_t(i), e);
    appendRightsProblems(words, d, v[0], v[1], v[2]);
  }
  problems = std::move(words);
  return {};
}

// --- Folder right and installed copy ---

Err grantModify(const std::string& dir, const std::string& account) {
  std::string out;
  if (Err err = runCombined("icacls", {dir, "/grant", account + ":(OI)(CI)M"}, out))
    return toolError("icacls", err, out);
  return {};
}

std::string installCopy(const std::string& exe) {
  std::string dst = joinPath(stateDir(), "arcadel.exe");
  // Windows file names compare without regard to letter case.
  if (equalFold(cleanPath(exe), cleanPath(dst))) return exe;
  std::string data;
  if (readFile(exe, data)) return exe;
  std::string tmp = dst + ".tmp";
  if (writeFileSynced(tmp, data, 0755)) {
    removeFile(tmp);
    return exe;
  }
  if (Err err = renameReplace(tmp, dst)) {
    // The installed copy is running (the nightly task, say) and cannot be replaced.
    removeFile(tmp);
    logf("no se pudo instalar el programa en %s (¿en marcha?): %v", dst, err);
    return exe;
  }
  syncDir(dirName(dst));
  return dst;
}

}  // namespace arcadel

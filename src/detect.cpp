#include "detect.h"

#include <algorithm>

#include "clock.h"
#include "commands.h"
#include "console.h"
#include "csv.h"
#include "db.h"
#include "registry.h"
#include "options.h"
#include "paths.h"
#include "program.h"
#include "subprocess.h"
#include "text.h"
#include "warnings.h"
#include "windrive.h"

namespace arcadel {

const char* const historyQuery =
    "SELECT TOP 12 b.database_name, b.type, b.is_copy_only, CONVERT(varchar(16), b.backup_finish_date, 120), "
    "CAST(b.backup_size/1048576 AS int), m.physical_device_name\n\t\t\t"
    "FROM msdb.dbo.backupset b JOIN msdb.dbo.backupmediafamily m ON m.media_set_id = b.media_set_id "
    "ORDER BY b.backup_finish_date DESC";

namespace {

const char* const editionQuery = "SELECT CAST(SERVERPROPERTY('Edition') AS nvarchar(128))";

// Words that make a scheduled task look like a backup, tried in this order.
const char* const backupWords[] = {"backup", "copia", "respaldo", "infomed", "gesden", "sqlcmd", "sql server", ".bak"};

// Where Gesden installations usually keep backups; each is looked into, not below.
const char* const gesdenFolders[] = {
    "C:\\INFOMED\\BACKUP", "C:\\INFOMED\\TEMP", "C:\\INFOMED\\COPIAS", "C:\\TMP", "C:\\INFOMED",
};
// The folder of an instance of each version (2008 to 2022) of SQL Server.
const char* const instanceFolderIds[] = {"MSSQL10", "MSSQL10_50", "MSSQL11", "MSSQL12",
                                         "MSSQL13", "MSSQL14",    "MSSQL15", "MSSQL16"};
const char* const sqlServerKey = "SOFTWARE\\Microsoft\\Microsoft SQL Server";

// A registry value's text, or "".
std::string regText(const std::string& key, const std::string& name, RegView view) {
  std::vector<RegValue> values;
  if (regValues(RegHive::LocalMachine, key, view, values)) return "";
  for (const RegValue& v : values)
    if (equalFold(v.name, name) && !v.isDword) return v.text;
  return "";
}

// Where the registry says each instance of this computer keeps its backups:
// the instance's own backup folder, and the Backup folder of its install.
std::vector<std::string> registryBackupFolders() {
  std::vector<std::string> folders;
  for (RegView view : {RegView::Bits64, RegView::Bits32}) {
    std::vector<RegValue> instances;
    if (regValues(RegHive::LocalMachine, std::string(sqlServerKey) + "\\Instance Names\\SQL", view, instances))
      continue;
    for (const RegValue& instance : instances) {
      if (instance.isDword || instance.text.empty()) continue;
      std::string id = std::string(sqlServerKey) + "\\" + instance.text;
      if (std::string dir = regText(id + "\\MSSQLServer", "BackupDirectory", view); !dir.empty())
        folders.push_back(dir);
      if (std::string sql = regText(id + "\\Setup", "SQLPath", view); !sql.empty())
        folders.push_back(winpath::join(sql, "Backup"));
    }
  }
  return folders;
}

void out(std::string_view text) { stdoutWriter(text); }

std::string textAt(const std::vector<SqlValue>& row, size_t i) {
  std::string s;
  if (i < row.size()) (void)scanText(row[i], s);  // a NULL column shows empty
  return s;
}

int64_t intAt(const std::vector<SqlValue>& row, size_t i) {
  int64_t n = 0;
  if (i < row.size()) (void)scanInt(row[i], n);  // a NULL column shows 0
  return n;
}

// Column index by title, ignoring letter case; -1 when absent.
int columnOf(const CsvRecord& header, std::string_view title) {
  for (size_t i = 0; i < header.size(); i++)
    if (equalFold(header[i], title)) return int(i);
  return -1;
}

std::string editionLine(DB& db) {
  ResultSet rs;
  std::string edition;
  if (!querySQL(background(), db, editionQuery, {}, rs) && !rs.rows.empty()) edition = textAt(rs.rows[0], 0);
  // Express has no SQL Server Agent, so no backup job can run inside the server.
  return "  Edición: " + edition + "   " +
         (contains(edition, "Express")
              ? "(Express: no tiene Agente SQL, no hay trabajos programados dentro de SQL Server)"
              : "") +
         "\n";
}

std::string historySection(DB& db) {
  ResultSet rs;
  if (Err e = querySQL(background(), db, historyQuery, {}, rs))
    return format("  Historial de copias: no se pudo leer: %v\n", e);
  std::string text = "  Últimas copias registradas en SQL Server (msdb):\n";
  for (const auto& row : rs.rows) text += historyLine(row);
  if (rs.rows.empty()) text += "    (ninguna)\n";
  return text;
}

std::string taskSection() {
  std::string text = "  Tareas programadas que parecen copias o de Gesden/Infomed:\n";
  std::vector<std::string> lines = otherTasks();
  for (const std::string& l : lines) text += "    " + l + "\n";
  if (lines.empty()) text += "    (ninguna)\n";
  return text;
}

std::string fileSection() {
  std::string text = "  Archivos de copia (.bak/.zip) en las carpetas habituales:\n";
  bool any = false;
  for (const std::string& folder : usualBackupFolders(registryBackupFolders())) {
    std::string local = localPathOf(folder);
    std::vector<DirEntry> entries;
    if (local.empty() || listDir(local, entries)) continue;  // missing or closed: nothing to say
    for (const std::string& l : backupFileLines(folder, local, entries)) {
      text += l;
      any = true;
    }
  }
  if (!any) text += "    (ninguno)\n";
  return text;
}

// A text on one report line: every run of line breaks within it becomes one
// blank, and those at its ends go.
std::string oneLine(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\r' && s[i] != '\n') {
      out += s[i];
      continue;
    }
    while (i + 1 < s.size() && (s[i + 1] == '\r' || s[i + 1] == '\n')) i++;
    if (!out.empty() && i + 1 < s.size()) out += ' ';
  }
  return out;
}

// A field of another program's as a report line shows it (an empty one stays empty).
std::string shownField(const std::string& s) { return s.empty() ? s : shownText(s); }

// The line that says how many tasks of the listing could not be read, if any.
std::vector<std::string> unreadableTasksLine(int count) {
  if (count == 0) return {};
  if (count == 1) return {"(no se pudo leer una de las tareas)"};
  return {format("(no se pudieron leer %d de las tareas)", count)};
}

bool isBackupFileName(const std::string& name) {
  std::string lower = toLower(name);
  return endsWith(lower, ".bak") || endsWith(lower, ".zip") || endsWith(lower, ".7z");
}

}  // namespace

std::string historyLine(const std::vector<SqlValue>& row) {
  bool copyOnly = intAt(row, 2) != 0;
  return format("    %s  %-12s tipo %s%s  %4d MB  %s\n", shownField(textAt(row, 3)), shownField(textAt(row, 0)),
                shownField(textAt(row, 1)), copyOnly ? " COPY_ONLY" : "", intAt(row, 4), shownField(textAt(row, 5)));
}

std::vector<std::string> backupTasksIn(std::string_view csv) {
  std::vector<std::string> lines;
  std::vector<CsvRecord> records;
  // One task that does not read must not hide the others.
  int unreadable = readCSVSkippingBad(csv, records);
  if (records.empty()) return unreadableTasksLine(unreadable);
  const CsvRecord& header = records[0];
  // A Spanish Windows titles the columns in Spanish, an English one in English.
  int name = columnOf(header, "Nombre de tarea");
  int command = columnOf(header, "Tarea que se ejecutará");
  if (name < 0) {
    name = columnOf(header, "TaskName");
    command = columnOf(header, "Task To Run");
  }
  if (name < 0) {
    name = 1;
    command = 8;
  }
  std::vector<std::string> listed;
  for (size_t i = 1; i < records.size(); i++) {
    const CsvRecord& r = records[i];
    // "schtasks /V" repeats the header before the tasks of every folder.
    if (r == header || size_t(name) >= r.size()) continue;
    const std::string& taskName = r[size_t(name)];
    std::string cmd = command >= 0 && size_t(command) < r.size() ? r[size_t(command)] : "";
    std::string text = toLower(taskName + " " + cmd);
    if (contains(text, "arcadel")) continue;  // the program's own task
    if (std::find(listed.begin(), listed.end(), taskName) != listed.end()) continue;
    for (const char* word : backupWords) {
      if (contains(text, word)) {
        lines.push_back(shownText(oneLine(taskName)) + "  →  " + shownField(oneLine(cmd)));
        listed.push_back(taskName);
        break;
      }
    }
  }
  for (const std::string& l : unreadableTasksLine(unreadable)) lines.push_back(l);
  return lines;
}

std::vector<std::string> otherTasks() {
  ProcessResult r;
  if (runProcess("schtasks", {"/Query", "/FO", "CSV", "/V"}, Output::StdoutOnly, r))
    return {"(no se pudo leer el Programador de tareas)"};
  return backupTasksIn(r.output);
}

std::vector<std::string> usualBackupFolders(const std::vector<std::string>& fromRegistry) {
  std::vector<std::string> folders(std::begin(gesdenFolders), std::end(gesdenFolders));
  for (const char* programs : {"C:\\Program Files", "C:\\Program Files (x86)"})
    for (const char* id : instanceFolderIds)
      folders.push_back(format("%s\\Microsoft SQL Server\\%s.INFOMED\\MSSQL\\Backup", programs, id));
  folders.insert(folders.end(), fromRegistry.begin(), fromRegistry.end());
  // Each once, as Windows compares folder names.
  std::vector<std::string> unique;
  for (const std::string& f : folders) {
    std::string clean = winpath::clean(f);
    bool seen = false;
    for (const std::string& u : unique) seen = seen || equalFold(u, clean);
    if (!seen) unique.push_back(clean);
  }
  return unique;
}

std::vector<std::string> backupFileLines(const std::string& folder, const std::string& localDir,
                                         const std::vector<DirEntry>& entries, size_t limit) {
  std::vector<std::string> lines;
  for (const DirEntry& e : entries) {
    if (!isBackupFileName(e.name)) continue;
    FileInfo info = e.info;
    // Details the listing could not read are asked for again; a file without them is left out.
    if (!info.isDir && !info.isRegular && !info.isLink && statPath(joinPath(localDir, e.name), info)) continue;
    if (!info.isRegular) continue;
    LocalTime t = localTimeAt(info.mtime);
    std::string when = format("%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    lines.push_back(format("    %s  %8s  %s\n", when, mb(info.size), shownText(winpath::join(folder, e.name))));
  }
  std::sort(lines.begin(), lines.end(), std::greater<>());
  if (lines.size() > limit) {
    size_t rest = lines.size() - limit;
    lines.resize(limit);
    lines.push_back(format("    ... y %d más en %s\n", rest, shownText(folder)));
  }
  return lines;
}

int cmdDetect(const Args& args) {
  std::string server;
  FlagSet flags("detectar");
  flags.addString("servidor", &server, defaultServer, "instancia de SQL Server de Gesden");
  if (int code = flags.parse(args); code >= 0) return code;

  out("¿Hace ya Gesden u otro programa copias de esta base de datos? (solo lectura)\n");
  DB db;
  // As the Windows user who runs it: before setup there is no login of our own.
  if (Err e = openDB(background(), server, "", "", "master", db)) {
    out(format("  SQL Server: no se pudo conectar con el usuario de Windows%s.\n    Para tu técnico: %v\n",
               plainCause("(" + errCode(e) + ")"), e));
  } else {
    out(editionLine(db));
    out(historySection(db));
  }
  out(taskSection());
  out(fileSection());
  db.close();
  return 0;
}

}  // namespace arcadel

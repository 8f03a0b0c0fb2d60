// Detection of other backups ("arcadel detectar"): before installing, a
// technician learns whether SQL Server, a scheduled task or some other tool
// already backs the clinic up, and where the files land. It only reads: no
// log, no file, no registry value, nothing written to SQL Server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "fs.h"

namespace arcadel {

// The last backups that SQL Server recorded in msdb, newest first.
extern const char* const historyQuery;

// One history row as a report line (with its line feed). A column that is
// NULL or cannot be read shows empty, or 0 for the size.
std::string historyLine(const std::vector<SqlValue>& row);

// The tasks of a "schtasks /Query /FO CSV /V" listing that look like
// backups or belong to Gesden/Infomed: "name  →  command" on one line (line
// breaks in either become a blank), in listing order, each name once, never
// the program's own task. A malformed record is left out, and a last line
// says how many were.
std::vector<std::string> backupTasksIn(std::string_view csv);

// backupTasksIn on the task scheduler's listing, or the one line
// "(no se pudo leer el Programador de tareas)" when schtasks cannot run or fails.
std::vector<std::string> otherTasks();

// The report lines of the backup files (.bak, .zip, .7z, in any letter case)
// among entries of folder, which lies at localDir on this system: newest
// first (descending text), at most limit lines, then the line of the rest.
// Empty when the folder holds none.
std::vector<std::string> backupFileLines(const std::string& folder, const std::string& localDir,
                                         const std::vector<DirEntry>& entries, size_t limit = 8);

// The folders looked into, each once: Gesden's own, the Backup folder of an
// INFOMED instance of every version from 2008 to 2022 (in both Program Files),
// then fromRegistry (where the registry says each instance keeps its backups).
std::vector<std::string> usualBackupFolders(const std::vector<std::string>& fromRegistry);

}  // namespace arcadel

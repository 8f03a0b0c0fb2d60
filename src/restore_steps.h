// What the restore test and the recovery share: the administrator connection,
// the newest archive that is not dated after now, the file list of a backup,
// and a backup decrypted into the staging folder that goes again on every way
// out, an interruption (Ctrl-C, the window closed) included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_manifest.h"
#include "db.h"
#include "error.h"
#include "program.h"
#include "retention.h"
#include "zipfile.h"

namespace arcadel {

// Connects to server with the Windows identity of the process and requires a
// sysadmin: checked before an archive is touched, so that a refusal is never
// blamed on the archive. work names what needs the administrator ("la
// prueba", "la recuperación"). Writes its own messages to out.
bool connectAsAdministrator(const Context& ctx, const std::string& server, const std::string& work, DB& db,
                            const Writer& out);

// The archives of dest that can be used, newest first: those dated after now
// are left out (a clock that once ran ahead must not hide tonight's archive
// behind a future one) and named in a warning to out, whose end says what is
// not done with them (singular, plural: "no se prueba", "no se prueban").
std::vector<copyFile> copiesUpToNow(const std::string& dest, const std::string& notDoneOne,
                                    const std::string& notDoneMany, const Writer& out);

// One row of a backup's file list.
struct file {
  std::string logical;
  std::string typ;  // "L" for a log file
  int64_t size = 0;
};
// The file list of a backup (RESTORE FILELISTONLY), read by column name:
// servers add columns over the versions, and "Size" comes as numeric(20,0).
Err readFileList(const ResultSet& rs, std::vector<file>& files);

// --- What the restore test and the recovery know of Gesden and its backups ---

// Whether an archive entry is a database backup at the top of the archive
// ("*.bak" in any letter case, no folder).
bool topLevelBackup(const std::string& entry);
// The database of a backup entry: its name without the extension.
std::string databaseOf(const std::string& entry);
// --- The restore test's scratch database ---

// "GELITE_PRUEBA_COPIA_0.mdf", "..._1.ldf", "..._2.ndf": the scratch data file
// of the file at position i of the backup's list.
std::string scratchFileName(size_t i, const std::string& typ);
// Whether a file that SQL Server names (physical_name) is one of the scratch
// data files that a restore test puts into the staging folder.
bool isScratchFile(const std::string& physicalName, const std::string& staging);

// Drops the scratch database when it exists and all its files are scratch
// files of the staging folder; a database of that name with files elsewhere
// is somebody else's and is left alone (an error). existed, when given, tells
// whether it existed.
Err dropScratch(const Context& ctx, DB& db, const std::string& staging, bool* existed = nullptr);

// --- Interruptions of a command that decrypts backups ---

// The handler to give InterruptHandler: cancels the running statement and
// waits a little for the command to clean up; when that does not happen in
// time, the decrypted backup, patient data, is at least removed.
bool onDecryptingInterrupt();
bool interruptRequested();

// Tells an interruption, when it goes out of scope, that the command has
// cleaned up after itself. Declare it after the InterruptHandler.
struct SettleOnExit {
  SettleOnExit() = default;
  SettleOnExit(const SettleOnExit&) = delete;
  SettleOnExit& operator=(const SettleOnExit&) = delete;
  ~SettleOnExit();
};

// Removes the decrypted backup on every way out; one that stays (held open by
// another program) is named, so that someone removes it before the next run
// does.
struct RemoveOnExit {
  const Writer& out;
  std::string path;
  ~RemoveOnExit();
};

// Decrypts entry e of zr into the new file path, which cleanup then removes
// again; stops when an interruption comes. sha256: of the plain data.
// fileFault, when given, tells whether an error came from making or writing
// path (a full disk, say) rather than from the archive.
Err decryptBackup(ZipReader& zr, const ZipEntry& e, const std::string& password, const std::string& path,
                  RemoveOnExit& cleanup, int64_t& count, std::string& sha256, bool* fileFault = nullptr);

// --- What an archive says it holds ---

// The list of contents of an archive, when it has one.
struct ArchiveList {
  bool present = false;
  ArchiveManifest manifest;
};

// The one line for an archive of an earlier version, which has no list.
inline constexpr const char* olderArchiveLine =
    "AVISO: copia de una versión anterior: sus nombres no se pueden comprobar.\n";

// Reads the archive's list of contents and holds it against the archive's
// entries by name and size, before anything of the archive is used. An
// archive without one is taken with olderArchiveLine, unless its readme says
// it had one. False, with the error written to out, when the archive is not
// what its list says.
bool readArchiveList(ZipReader& zr, const std::string& password, ArchiveList& list, const Writer& out);

// Whether a decrypted database backup is the one that the list names under
// entryName (its digest and database) and SQL Server's header of it (RESTORE
// HEADERONLY) says it is a backup of the database it is named after.
Err checkBackupIdentity(const Context& ctx, DB& db, const ArchiveList& list, const std::string& entryName,
                        const std::string& plainPath, const std::string& sha256);

}  // namespace arcadel

// Writing one archive the one safe way, for the nightly run and the
// recovery's safety copy alike: entry by entry under its name + ".partial" in
// the staging folder, its list of contents last, on the disk before it moves
// (a power cut must not leave a partial archive under a name that a later run
// trusts); then into the destination under its unchecked name, read back
// there, and only then given its own name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "aeszip.h"
#include "archive_manifest.h"
#include "clock.h"
#include "error.h"
#include "fs.h"
#include "zipfile.h"

namespace arcadel {

// Where an archive is: path is always the file as it lies now.
enum class ArchiveStage {
  Writing,   // in the staging folder, under its partial name
  Placed,    // in the destination, unchecked
  Unsound,   // in the destination, under its failed-check name
  Verified,  // read back and sound, still under its unchecked name (its rename failed)
  Named,     // read back, sound and under its own name
};

// One archive being written. The partial file goes again on every way out;
// what lies in the destination is the caller's to keep or remove.
struct ArchiveWriter {
  std::string staging, name, password;
  LocalTime at;              // the entries' modification time unless a file gives its own
  int level = nightlyLevel;  // deflate level of the files' entries
  std::string path;
  std::string partialPath;  // in the staging folder
  std::string finalPath;    // in the destination, once placed
  ArchiveStage stage = ArchiveStage::Writing;
  std::vector<EntryWritten> entries;  // in the order written
  ArchiveManifest manifest;           // what is written, entry by entry
  File out;
  ZipWriter zw;

  ArchiveWriter() = default;
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter();
};

// Starts the archive name (a file name) in the staging folder.
Err startArchive(ArchiveWriter& w, const std::string& staging, const std::string& name, const std::string& password,
                 const LocalTime& at);
// One entry from a file, compressed and encrypted.
Err addFileEntry(ArchiveWriter& w, const std::string& entryName, const std::string& srcPath, EntryWritten& written);
// The backup of a database as "<database>.bak": when its BACKUP ended (this
// computer's clock) and the rows counted around it go into the list.
Err addBackupEntry(ArchiveWriter& w, const std::string& database, const std::string& bakPath,
                   const std::string& backupEnded, const std::vector<TableRows>& rows, EntryWritten& written);
// Entries that were written straight through w.zw (the included folders).
void listEntries(ArchiveWriter& w, const std::vector<EntryWritten>& written);
// One entry from a text held in memory.
Err addTextEntry(ArchiveWriter& w, const std::string& entryName, std::string_view text);
// The list of contents as the last entry, the central directory, and
// everything on the disk; the file is closed.
Err finishArchive(ArchiveWriter& w);
// Moves the finished archive into dir under its unchecked name.
Err placeArchive(ArchiveWriter& w, const std::string& dir);
// Reads the placed archive back completely; it must hold the ".bak" of every
// database, the readme and every name of extra. One that fails is renamed to
// its failed-check name (when that rename works: see stage).
Err checkArchive(ArchiveWriter& w, const std::vector<std::string>& databases, const std::vector<std::string>& extra);
// Gives the checked archive its own name.
Err nameArchive(ArchiveWriter& w);

}  // namespace arcadel

// The list of contents that every archive carries as its last entry,
// encrypted and authenticated with the copy password like the others: the
// archive's own name and time, and for every other entry its name, size and
// SHA-256. A WinZip AES entry authenticates its data but not its name, so only
// this list proves that an entry called GELITE.bak is the backup of GELITE
// that was written, and that nothing was added, removed or renamed since.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

// The rows of one table of a database, counted just before and just after its backup.
struct TableRows {
  std::string table;
  int64_t before = 0;
  int64_t after = 0;
};

struct ManifestEntry {
  std::string name;    // nombre
  int64_t size = 0;    // bytes, of the plain data
  std::string sha256;  // sha256, of the plain data, lower-case hexadecimal
  // A database backup: the database (base), when its BACKUP ended on this
  // computer's clock (copia_terminada, YYYY-MM-DDTHH:MM:SS) and the rows of
  // the tables that were counted around it (filas).
  std::string database;
  std::string backupEnded;
  std::vector<TableRows> rows;
};

struct ArchiveManifest {
  int64_t format = 1;                  // formato
  std::string program;                 // programa: "Arcadel <version>"
  std::string archive;                 // archivo: the archive's file name when it was written
  std::string created;                 // fecha: the run's time, YYYY-MM-DDTHH:MM:SS
  std::vector<ManifestEntry> entries;  // entradas, in archive order; the list itself is not among them
};

// The only version of the list this program writes and reads.
inline constexpr int64_t manifestFormat = 1;
// The largest list read: a few hundred bytes per entry, for hundreds of
// thousands of files of the included folders.
inline constexpr uint64_t maxManifestBytes = 64ull << 20;

std::string manifestJson(const ArchiveManifest& m);
// Reads a list as an archive gives it (after its authentication): anything
// but a well-formed list of this format, with unique names and real sizes
// and digests, is refused.
Err parseManifest(const std::string& text, ArchiveManifest& m);

// One entry as it was read back from an archive.
struct EntryRead {
  std::string name;
  int64_t size = 0;
  std::string sha256;
};

// What every disagreement between an archive and its list wraps: the archive
// is not what the program wrote (whoever changed it, the password was not needed).
extern const Err errNotAsWritten;

// Whether the entries of an archive (the list excluded) are those of the list,
// in name, size and digest, with none missing and none added. A digest left
// empty is not compared (an entry only listed, not read).
Err matchManifest(const ArchiveManifest& m, const std::vector<EntryRead>& read);

// Whether one entry read back is the one of that name in the list.
Err matchEntry(const ArchiveManifest& m, const EntryRead& read);

// The list's entry of a database backup named entryName, or nullptr.
const ManifestEntry* manifestEntry(const ArchiveManifest& m, const std::string& entryName);

}  // namespace arcadel

// The ledger of the archives the program made and proved ("historial.json" in
// the state directory): for each, its name, size, modification time and the
// SHA-256 of the whole file, when it was proved and when it was last read back
// again. Against it an archive that changes, disappears or appears in the
// destination afterwards is noticed, however long after its night: a
// ransomware's work, a deletion mirrored from the cloud, a file copied in.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

// What is wrong with an archive the ledger knows; kept until a technician takes note.
inline constexpr const char* problemChanged = "cambiada";      // not what was proved any more
inline constexpr const char* problemMissing = "falta";         // gone, and the program did not delete it
inline constexpr const char* problemUnreadable = "no_se_lee";  // does not read back entirely

struct LedgerEntry {
  std::string Name;                    // nombre
  int64_t Size = 0;                    // bytes
  int64_t Modified = 0;                // modificada: seconds since the Unix epoch
  std::string Sha256;                  // sha256 of the whole file; empty: found here, not read back yet
  std::string Proved;                  // comprobada: when it was read back the first time (status time)
  std::string Rechecked;               // revisada: when it was last read back entirely
  std::string Problem;                 // problema: empty, or one of the problem words
  std::string ProblemSince;            // problema_desde
  std::vector<std::string> Databases;  // bases: the databases whose backups it holds, when known
};

// The archives of one folder: the destination, or the second destination
// (a removable disk or a share that holds a copy of each night's archive).
struct FolderLedger {
  std::string Dir;                    // carpeta: the folder the entries are of
  std::vector<LedgerEntry> Archives;  // copias
  std::vector<std::string> Noted;     // otros_archivos: files of the folder that are not the
                                      // program's and that a technician has already seen
};

// An archive retention deleted from the destination: a synchronised cloud
// folder keeps it in its trash for a while, and it counts there.
struct DeletedArchive {
  std::string Name;  // nombre
  int64_t Size = 0;  // bytes
  std::string At;    // borrada: when (status time)
};

// On the disk the second destination's entries are in the same list of
// copies, marked "en_segunda_carpeta"; an entry without the mark (all those
// written before there was a second destination) is of the destination.
struct Ledger : FolderLedger {
  int64_t Format = 1;                   // formato
  FolderLedger Second;                  // segunda_carpeta, otros_archivos_segunda
  std::vector<DeletedArchive> Deleted;  // borradas: the destination's, of the last days
};

Err loadLedger(Ledger& l);
// Written as the other state files are: through a temporary name and a replacing rename.
Err saveLedger(const Ledger& l);
Err parseLedger(const std::string& text, Ledger& l);
std::string ledgerJson(const Ledger& l);

// The entry of name, or nullptr.
LedgerEntry* findEntry(FolderLedger& l, const std::string& name);
const LedgerEntry* findEntry(const FolderLedger& l, const std::string& name);
// Adds e, or replaces the entry of its name.
void recordArchive(FolderLedger& l, const LedgerEntry& e);
// The program's own deletions (retention, uninstall) leave the ledger with them.
void forgetArchives(FolderLedger& l, const std::vector<std::string>& names);

// A file as a listing of the destination shows it.
struct FileSeen {
  std::string name;
  int64_t size = 0;
  int64_t modified = 0;
};

// One thing the ledger and the destination disagree on.
struct LedgerProblem {
  enum Kind { Changed, Missing, Unreadable, Foreign, Unknown } kind;
  std::string name;
};

// The problems of the destination as listed now: the ledger's own marks, an
// archive whose size or time differs from the ledger (changed), one that is
// gone (missing), a file that is not the program's (foreign: a ".locked",
// a renamed archive) and an archive under the program's names that the ledger
// does not know (unknown). Files the technician noted, and the program's own
// unfinished names, are none. Reads nothing but the listing.
std::vector<LedgerProblem> findProblems(const FolderLedger& l, const std::vector<FileSeen>& files);

// Marks in the ledger what findProblems found of its own archives, since the
// time given (a mark already there keeps its time).
void markProblems(FolderLedger& l, const std::vector<LedgerProblem>& problems, const std::string& at);

// Whether the archive name is good to rely on: known to the ledger, proved,
// with no problem, and with the size and time seen now.
bool provedAndUnchanged(const FolderLedger& l, const FileSeen& f);

// What a technician's "taken note" does: missing archives leave the ledger,
// changed and unreadable ones are noted as files that are not the program's
// (kept, never pruned, never counted), as are the foreign and unknown files.
// The names it took note of, for the log.
std::vector<std::string> acceptProblems(FolderLedger& l, const std::vector<LedgerProblem>& problems);

// The archives to read back entirely tonight, in order: those found but not
// read back yet, then the one whose last reading is the oldest (never
// exclude, tonight's own).
std::vector<std::string> rereadOrder(const FolderLedger& l, const std::string& exclude);

// For every database, the newest nightly archive (by the time in its name)
// without a problem that holds it: retention keeps these, so that a database
// newer archives lack (dropped, renamed, left out) still has its last copy.
// newest: tonight's archive, the newest whatever its name says (in the hour
// the clock repeats, an earlier archive may carry a later time).
std::set<std::string> lastCopyOfEachDatabase(const FolderLedger& l, const std::string& newest);

// The latest time an archive of the folder was proved there (status time),
// of those without a problem; empty when none was.
std::string latestProof(const FolderLedger& l);

// Remembers what retention deleted from the destination (sizes from the
// ledger's entries, before they are forgotten), at the time given; entries
// older than the cloud's trash keeps them are dropped.
void rememberDeleted(Ledger& l, const std::vector<std::string>& names, const std::string& at);

// The problem lines, in the words of the clinic, each saying what to do:
// for the report (prefixed "AVISO: ") and the status record's warning.
std::vector<std::string> problemTexts(const std::vector<LedgerProblem>& problems);

}  // namespace arcadel

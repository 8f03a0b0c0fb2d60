// The second destination: a folder on a removable disk or a network share,
// out of reach of what reaches the destination (Google Drive for desktop
// mirrors the destination, so what ransomware does there is synced to the
// cloud too). After the night's archive is verified, it is copied there under
// its own name (through its unchecked name), read back there entirely and
// only then given its name; retention prunes there by the same rule,
// independently, and the ledger keeps the folder's archives as it keeps the
// destination's. A disk that is not there is no failure of the night: the
// newest verified archive goes the next time it is.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "ledger.h"
#include "recheck.h"
#include "retention.h"
#include "state.h"

namespace arcadel {

// Days without a verified copy in the second folder from which the status
// report calls it a problem, when the configuration sets none.
inline constexpr int64_t defaultSecondMaxDays = 7;

// The warning of a night whose second folder was not there.
inline constexpr const char* secondAbsentWarning = "el disco de la segunda copia no está conectado";

// What one run did in the second folder.
struct SecondCopy {
  std::string outcome;                // a secondCopy* word of state.h; empty without a second folder
  std::string last;                   // when the folder last received a verified copy; empty: never
  std::vector<std::string> deleted;   // what retention deleted there
  std::vector<std::string> warnings;  // for the status's warning, in the clinic's words
};

// Copies the archive name of the destination, verified and proved tonight
// (databases: what it holds), to the second folder unless that folder already
// holds it as proved; then the folder's look against l.Second and its
// retention, and the disk ejected when the configuration says so. Never fails
// the night: what goes wrong is in the outcome and the warnings.
SecondCopy copyToSecond(const Config& cfg, Ledger& l, const std::string& name,
                        const std::vector<std::string>& databases, const std::string& password, const Retention& rule,
                        const RereadBudget& budget);

// The same without a new backup ("ahora --segunda-copia"): the newest archive
// of the destination that the ledger proved goes to the second folder. The
// ledger is read and saved here. An error when there is none or the
// configuration cannot be used (its text for the log).
Err secondCopyNow(const Config& cfg, SecondCopy& done);

// Tonight's second copy into the status record: its outcome, when the folder
// last received a verified copy (the later of this run's and the record's
// before), what retention deleted there, and its warnings.
void recordSecondCopy(Status& st, const SecondCopy& sc, const Status* previous);

// Whether dir cannot be a second folder for the destination dest: the same
// folder, or one inside the other (the copy would be in the cloud too).
bool overlapsDestination(const std::string& dir, const std::string& dest);

}  // namespace arcadel

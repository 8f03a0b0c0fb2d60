// Archives proved for their whole life: what the nightly run, setup and the
// recovery do with the ledger. Every night, after tonight's archive is
// verified and before retention: every archive of the destination is held
// against the ledger by name, size and time (cheap), and one is read back
// entirely and its SHA-256 compared (the one read longest ago), so that with
// the default retention each is read again within two weeks.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "ledger.h"
#include "program.h"

namespace arcadel {

// The destination's files as the ledger compares them; an error when the
// folder cannot be listed.
Err seeFolder(const std::string& dir, std::vector<FileSeen>& files);

// The ledger of dir: the one kept, or a new one when there is none or it is
// of another folder (note says why, for the log, when one was dropped).
Ledger ledgerFor(const std::string& dir, std::string& note);

// The ledger's entry of an archive just read back, proved now.
Err provedEntry(const std::string& dir, const std::string& name, LedgerEntry& e);

// What one night's look at the destination found.
struct NightlyLook {
  std::vector<LedgerProblem> problems;  // outstanding, tonight's included
  std::set<std::string> leaveAlone;     // names retention must neither delete nor count
  std::vector<std::string> logLines;    // what was read back, what was left for another night
};

// Reads archives back entirely while there is time: name's whole archive is
// read back as the nightly check does (its list of contents included) and its
// SHA-256 held against the ledger. until: when the run must be done with it.
struct RereadBudget {
  std::chrono::steady_clock::time_point until;
  double bytesPerSecond = 0;  // tonight's read-back speed; 0: unknown
};

// Tonight's look: archives the ledger does not know yet are taken into it
// (those found under the program's names are read back first, as time
// allows; files that are not the program's are noted as they are), then the
// cheap check of every archive and the re-reading, then the marks. Never fails
// the night: what it cannot do is a log line.
NightlyLook lookAtArchives(FolderLedger& l, const std::string& dir, const std::string& password,
                           const std::string& tonight, const RereadBudget& budget);

// Setup's adoption of what a destination already holds: every archive under
// the program's names that the ledger does not know is read back entirely; one
// that reads back becomes an entry, one that does not is marked (and never
// deleted); other files are noted. Its lines to out.
void adoptArchives(const std::string& dir, const std::string& password, const Writer& out);

// Adds an archive the program has just written and read back (the recovery's
// safety copy) to the ledger of its folder.
Err recordNewArchive(const std::string& dir, const std::string& name);

}  // namespace arcadel

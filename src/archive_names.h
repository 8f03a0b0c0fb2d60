// Every name the program gives a file in a destination folder (and the
// archive being written in the staging folder), and what a name found there
// is: the one place that knows how archives are named, as layout knows the
// state directory's names.
#pragma once

#include <regex>
#include <string>

#include "clock.h"

namespace arcadel {

// The nightly archives' names, "arcadel-YYYYMMDD-HHMM.zip"; date and time captured.
extern const std::regex copyName;

// What a file name in a destination folder is to the program.
enum class ArchiveKind {
  Foreign,      // not one of the program's names
  Nightly,      // "arcadel-YYYYMMDD-HHMM.zip": the nightly archives, which retention prunes
  Safety,       // "arcadel-antes-de-recuperar-YYYYMMDD-HHMM[-N].zip": what a recovery saved first
  Unchecked,    // an archive + ".comprobando": moved in, not yet read back
  FailedCheck,  // an archive + ".no-verificada": read back and found unsound
  CopyTemp,     // an unchecked archive + ".tmp": being copied in from another volume
};

struct ArchiveName {
  ArchiveKind kind = ArchiveKind::Foreign;
  LocalTime at;       // the minute the name carries (every kind but Foreign)
  int sequence = 1;   // safety archives of one minute: 1, then 2, 3, ...
  std::string final;  // Unchecked, FailedCheck, CopyTemp: the archive's own name
};

// Reads a file name (without folder); names are the program's only as it writes them.
ArchiveName classifyName(const std::string& fileName);

// A nightly archive's name for a run at t.
std::string copyFileName(const LocalTime& t);
// A safety archive's name for a recovery at t; sequence > 1 when the earlier
// names of that minute are taken. Outside the nightly names: retention never deletes it.
std::string safetyArchiveName(const LocalTime& t, int sequence = 1);
// Whether the archive named a was made before the one named b, by what the
// names carry: the minute, then, of safety archives of one minute, the
// sequence (the plain name, then -2, -3 ... -10). Names of no time (foreign
// files) come first, in the order of their text.
bool namedEarlier(const std::string& a, const std::string& b);
// The name an archive is written under in the staging folder.
std::string partialName(const std::string& archive);
// A new archive lies in the destination under uncheckedName until it has been
// read back; only a sound one takes its final name, one that fails the check
// is kept under failedCheckName. Neither is an archive for the list of copies.
// archive may be a name or a path.
std::string uncheckedName(const std::string& archive);
std::string failedCheckName(const std::string& archive);
// An archive on its way from another volume.
std::string copyTempName(const std::string& archive);

// The time an archive's name carries, also after a rename that changed the
// letter case (a USB stick, another computer): "...-YYYYMMDD-HHMM.zip" of the
// nightly and the first safety archive of a minute. False when it carries none.
bool archiveNameTime(const std::string& name, LocalTime& t);

// The entries the program itself writes into every archive: the readme for
// whoever opens it, and the list of contents, last.
inline constexpr const char* readmeEntryName = "LEEME.txt";
inline constexpr const char* manifestEntryName = "arcadel-manifiesto.json";

}  // namespace arcadel

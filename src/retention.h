// The archives in the destination folder and the rule that prunes them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"

namespace arcadel {

// One archive of this program found in the destination folder.
struct copyFile {
  std::string Name;  // file name, without folder
  LocalTime At;      // the time its name encodes, to the minute
  int64_t Size = 0;
};

// Keeps the last archive of each of the Daily most recent days and of each of
// the Monthly most recent months (days and months that have archives), or all.
struct Retention {
  bool All = false;
  int64_t Daily = 0;
  int64_t Monthly = 0;

  // copies newest first (as listCopies gives them); the archives to delete, in that order.
  std::vector<copyFile> ToDelete(const std::vector<copyFile>& copies) const;
};

// Reads a retention text: "todo"/"todas"/empty, or "diarias:N,mensuales:M".
Err ParseRetention(const std::string& text, Retention& r);

// The archives in dir, newest first by the time in their names (which, in
// the hour that the clock repeats, cannot tell which of two came first).
Err listCopies(const std::string& dir, std::vector<copyFile>& out);
// The safety archives that recoveries left in dir (outside the rule: never
// pruned), newest first.
Err listSafetyCopies(const std::string& dir, std::vector<copyFile>& out);

// Deletes what the rule does not keep; deleted gets the names, in order, also
// when a deletion fails and the rest is left for the next run. The rule runs
// over the archives up to own, the run's own archive, which is therefore always
// kept: archives whose names carry a later time (a clock that ran ahead, copies
// brought from another computer) are neither deleted nor counted, nor are
// those of leaveAlone (archives that are not proved, or failed their check).
// Those of keep count as usual but are never deleted.
Err prune(const std::string& dir, const Retention& r, const LocalTime& own, std::vector<std::string>& deleted,
          const std::set<std::string>& leaveAlone = {}, const std::set<std::string>& keep = {});
// The copies without those of leaveAlone.
std::vector<copyFile> withoutNames(const std::vector<copyFile>& copies, const std::set<std::string>& leaveAlone);

// The archives of copies dated after own (by wallTimeAfter: none of the hour
// that the clock repeats, once it has begun), newest first.
std::vector<copyFile> datedAfter(const std::vector<copyFile>& copies, const LocalTime& own);
// The others: the archives of copies dated up to own (to the minute), newest first.
std::vector<copyFile> datedUpTo(const std::vector<copyFile>& copies, const LocalTime& own);

}  // namespace arcadel

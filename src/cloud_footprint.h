// What the destination takes in the cloud. Google Drive for desktop mirrors
// the destination folder: an archive that retention deletes goes to Drive's
// trash, which keeps it for 30 days and counts it against the account's
// quota (15 GB free, shared with Gmail; a full account stops syncing without
// a word on this computer). So the cloud holds the folder and what was
// deleted in the last 30 days: with the default retention, some four times
// the folder.
#pragma once

#include <cstdint>
#include <vector>

#include "clock.h"
#include "ledger.h"
#include "retention.h"

namespace arcadel {

// Days that Drive keeps a deleted file in its trash.
inline constexpr int cloudTrashDays = 30;
// The warning threshold when the configuration sets none: the free quota.
inline constexpr int64_t defaultCloudWarnGB = 15;
inline constexpr int64_t bytesPerGB = int64_t(1) << 30;

// Whether a deletion at d.At is still in the trash at now (an unreadable time counts as still there).
bool inCloudTrash(const DeletedArchive& d, const LocalTime& now);
// The bytes of the deletions still in the trash at now.
int64_t cloudTrashBytes(const std::vector<DeletedArchive>& deleted, const LocalTime& now);

// The room the archives need in the cloud when every night makes one of
// archiveBytes and rule prunes them: the largest footprint (kept plus in the
// trash) over a year of nights. A rule that keeps everything never settles:
// grows is set and bytes is the footprint after that year.
struct CloudProjection {
  int64_t bytes = 0;
  int64_t kept = 0;     // archives kept locally on the night of the largest footprint
  int64_t inTrash = 0;  // and in the trash then
  bool grows = false;
};
CloudProjection projectCloud(int64_t archiveBytes, const Retention& rule);

// The same nights, counted: after nights nights, how many archives are kept
// and how many deleted ones are still in the trash.
void simulateNights(const Retention& rule, int nights, int64_t& kept, int64_t& inTrash);

// "1.2 GB" from one GB (2^30 bytes) up, else "%.1f MB".
std::string cloudSize(int64_t bytes);

}  // namespace arcadel

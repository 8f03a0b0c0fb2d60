// Around the archive of a backup run: the manifest "LEEME.txt", moving the
// archive into the destination, checking it there, and clearing the staging
// folder of what an interrupted run left. (diskUsage lives in fs.h.)
#pragma once

#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "state.h"

namespace arcadel {

// The text of "LEEME.txt", lines ended by CR LF.
std::string manifest(const Status& st, const LocalTime& runTime);

// Renames src to dst; across volumes copies to dst + ".tmp" and renames that,
// so dst never holds a partial file. The new name (and a copy's data) reach the
// disk before it returns; src's own data must have been flushed by its writer.
// After a copy src still exists.
Err moveFile(const std::string& src, const std::string& dst);

// Reads every entry back completely with password (a ".bak" may not be
// empty); present gets the names of the entries.
Err readEveryEntry(const std::string& path, const std::string& password, std::set<std::string>& present);

// Reads every entry back completely and checks that the databases' ".bak"
// entries, "LEEME.txt" and every name of extra are there.
Err verifyZip(const std::string& path, const std::string& password, const std::vector<std::string>& databases,
              const std::vector<std::string>& extra);

// Deletes what an interrupted run left in the destination: unchecked archives
// (and their ".tmp" copies across volumes), all but keep.
void cleanDestination(const std::string& dir, const std::string& keep = "");

// Gives its final name to the archive that the previous run recorded as
// verified under its unchecked name (its last rename failed: another program
// held it), so that cleanDestination does not take it for a leftover. When it
// is still held, its path is returned: it stays for the next run to name.
std::string nameVerifiedArchive(const Status& previous, const std::string& dir);

// Deletes leftovers of an interrupted run: files named *.bak, *.partial,
// deflate-* and small-* directly inside dir.
void cleanStaging(const std::string& dir);

}  // namespace arcadel

// Folders that the clinic chose at setup, packed under "carpetas/" in every archive.
#pragma once

#include <string>
#include <vector>

#include "aeszip.h"
#include "clock.h"
#include "error.h"
#include "state.h"
#include "zipfile.h"

namespace arcadel {

// A folder, or a link that leads to one (as the backup accepts them).
bool isFolder(const std::string& path);

// The archive path of each folder, in order: "carpetas/" and the folder's last
// name ("carpeta" for a drive root), with "-2", "-3", ... for repeated names.
std::vector<std::string> zipPrefixes(const std::vector<std::string>& folders);

// Adds every regular file of every folder as an encrypted entry. Files that
// cannot be opened or read are skipped and counted. The folders of leaveOut
// (the program's own staging and destination folders) are not packed where
// they lie inside a folder; the log says so. With an error, stats and entries
// hold what was done before it.
Err addFolders(ZipWriter& zw, const std::vector<std::string>& folders, const std::vector<std::string>& leaveOut,
               const std::string& staging, const std::string& password, const LocalTime& t0,
               std::vector<FolderStat>& stats, std::vector<EntryWritten>& entries);

// The folders of own (as given) that lie inside folder or are folder itself.
std::vector<std::string> ownFoldersWithin(const std::string& folder, const std::vector<std::string>& own);

}  // namespace arcadel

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

// A folder, or a link that leads to one (which refuseLinkedFolder then refuses).
bool isFolder(const std::string& path);
// The error of a folder that is itself a link, which the backup refuses to
// pack (the message says what to do); none for anything else.
Err refuseLinkedFolder(const std::string& folder);

// The archive path of each folder, in order: "carpetas/" and the folder's last
// name ("carpeta" for a drive root), with "-2", "-3", ... for repeated names.
std::vector<std::string> zipPrefixes(const std::vector<std::string>& folders);

// Adds every regular file of every folder as an encrypted entry. Files that
// cannot be opened or read are skipped and counted. The folders of leaveOut
// (the program's own staging and destination folders) are not packed where
// they lie inside a folder; the log says so. A folder that is itself a link
// stops everything; links inside one are never followed, also when a
// subfolder or file is swapped for one during the run. With an error, stats
// and entries hold what was done before it.
Err addFolders(ZipWriter& zw, const std::vector<std::string>& folders, const std::vector<std::string>& leaveOut,
               const std::string& staging, const std::string& password, const LocalTime& t0,
               std::vector<FolderStat>& stats, std::vector<EntryWritten>& entries);

// The two steps of addFolders for one folder: the walk that notes its files,
// then the packing, which opens each of them again.
struct NotedFile {
  std::string full;  // path on disk, from the folder as configured
  std::string rel;   // path inside the folder, with "/"
};
struct FolderWalk {
  std::string folder;            // as configured
  std::string finalRoot;         // the folder as the system resolves it (finalPath)
  std::vector<NotedFile> files;  // in byte order of full
  int64_t skipped = 0;
  // Subfolders and files found to be links when opened (swapped after they
  // were listed): counted in skipped too, never followed.
  int64_t swapped = 0;
  std::string firstSwapped;
};
Err walkFolder(const std::string& folder, const std::vector<std::string>& leaveOut, FolderWalk& walk);
Err packFolder(ZipWriter& zw, FolderWalk& walk, const std::string& prefix, const std::string& staging,
               const std::string& password, const LocalTime& t0, FolderStat& stat, std::vector<EntryWritten>& entries);

// The folders of own (as given) that lie inside folder or are folder itself.
std::vector<std::string> ownFoldersWithin(const std::string& folder, const std::vector<std::string>& own);

}  // namespace arcadel

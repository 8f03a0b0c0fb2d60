// Around the archive of a backup run: the manifest "LEEME.txt", moving the
// archive into the destination, checking it there, and clearing the staging
// folder of what an interrupted run left. (diskUsage lives in fs.h.)
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "aeszip.h"
#include "archive_manifest.h"
#include "clock.h"
#include "error.h"
#include "state.h"
#include "zipfile.h"

namespace arcadel {

// The text of "LEEME.txt", lines ended by CR LF.
std::string manifest(const Status& st, const LocalTime& runTime);

// Renames src to dst; across volumes copies to dst + ".tmp" and renames that,
// so dst never holds a partial file. The new name (and a copy's data) reach the
// disk before it returns; src's own data must have been flushed by its writer.
// After a copy src still exists.
Err moveFile(const std::string& src, const std::string& dst);
// Copies src to dst + ".tmp" and renames that to dst, on the disk before it
// returns; src is only read. dst never holds a partial file.
Err copyFileThrough(const std::string& src, const std::string& dst);

// What reading an archive back gave.
struct ArchiveRead {
  std::vector<EntryRead> entries;  // every entry but the list of contents, in archive order
  bool hasManifest = false;        // archives of earlier versions have none
  ArchiveManifest manifest;
};

// Reads every entry back completely with password, fingerprinting each (a
// ".bak" may not be empty). The list of contents, when the archive has one,
// must be its last entry and agree with what was read.
Err readEveryEntry(const std::string& path, const std::string& password, ArchiveRead& read);

// One entry read by the caller its own way (decrypted into a file, say), its
// size and SHA-256 put into read; taken false leaves it to readEveryEntry.
using OwnRead = std::function<Err(const ZipEntry& e, EntryRead& read, bool& taken)>;

// The same on an open archive, each entry read once: by own when it takes it,
// else fingerprinted here. listed, when given, is its list of contents read
// and authenticated already (readArchiveList), which is then not read again.
Err readEveryEntry(ZipReader& zr, const std::string& password, const OwnRead& own, ArchiveRead& read,
                   const ArchiveManifest* listed = nullptr);

// Decrypts one entry completely, its SHA-256 taken on the way; also, when
// given, gets the plain data too, and an error from it stops the read.
Err readEntry(ZipReader& zr, const ZipEntry& e, const std::string& password, EntryRead& read, const Sink& also = {});

// The text of the list of contents of an opened archive, decrypted and
// authenticated; present is false for an archive without one. The error is
// the decryption's own.
Err readManifestText(ZipReader& zr, const std::string& password, std::string& text, bool& present);

// Whether the entries of an opened archive are those of its list by name and
// size (what can be seen without decrypting them).
Err matchListing(const ArchiveManifest& m, const ZipReader& zr);

// Reads every entry back completely and checks that the databases' ".bak"
// entries, "LEEME.txt" and every name of extra are there. The list of
// contents is required when requireManifest (an archive this program has
// just written), and then names the archive as archiveName.
Err verifyZip(const std::string& path, const std::string& password, const std::vector<std::string>& databases,
              const std::vector<std::string>& extra, bool requireManifest = false, const std::string& archiveName = "");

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

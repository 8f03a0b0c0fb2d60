#include "archive_writer.h"

#include "archive_check.h"
#include "archive_names.h"
#include "crypto.h"
#include "paths.h"
#include "program.h"

namespace arcadel {

ArchiveWriter::~ArchiveWriter() {
  // Best effort: what cannot go now goes with the next run's clean-up of the staging folder.
  (void)out.close();
  if (!partialPath.empty() && pathExists(partialPath)) (void)removeFile(partialPath);
}

Err startArchive(ArchiveWriter& w, const std::string& staging, const std::string& name, const std::string& password,
                 const LocalTime& at) {
  w.staging = staging;
  w.name = name;
  w.password = password;
  w.at = at;
  std::string partial = joinPath(staging, partialName(name));
  if (Err e = createFile(partial, w.out, 0666)) return e;
  w.path = w.partialPath = partial;
  return zipCreate(w.out, w.zw);
}

namespace {

ManifestEntry listed(const EntryWritten& e) {
  ManifestEntry m;
  m.name = e.name;
  m.size = e.raw;
  m.sha256 = e.sha256;
  return m;
}

}  // namespace

Err addFileEntry(ArchiveWriter& w, const std::string& entryName, const std::string& srcPath, EntryWritten& written) {
  bool sourceFault;
  if (Err e = addEncryptedFile(w.zw, entryName, srcPath, w.staging, w.password, w.at, written, sourceFault, w.level))
    return e;
  listEntries(w, {written});
  return {};
}

Err addBackupEntry(ArchiveWriter& w, const std::string& database, const std::string& bakPath,
                   const std::string& backupEnded, const std::vector<TableRows>& rows, EntryWritten& written) {
  if (Err e = addFileEntry(w, database + ".bak", bakPath, written)) return e;
  ManifestEntry& m = w.manifest.entries.back();
  m.database = database;
  m.backupEnded = backupEnded;
  m.rows = rows;
  return {};
}

void listEntries(ArchiveWriter& w, const std::vector<EntryWritten>& written) {
  for (const EntryWritten& e : written) {
    w.entries.push_back(e);
    w.manifest.entries.push_back(listed(e));
  }
}

Err addTextEntry(ArchiveWriter& w, const std::string& entryName, std::string_view text) {
  EntryWritten e;
  e.name = entryName;
  e.raw = int64_t(text.size());
  if (Err err = sha256Hex(text, e.sha256)) return err;
  if (Err err = AddEncryptedBytes(w.zw, entryName, text, w.staging, w.password, w.at)) return err;
  listEntries(w, {e});
  return {};
}

Err finishArchive(ArchiveWriter& w) {
  w.manifest.format = manifestFormat;
  w.manifest.program = std::string("Arcadel ") + version;
  w.manifest.archive = w.name;
  w.manifest.created = formatStatusTime(w.at);
  std::string list = manifestJson(w.manifest);
  if (Err e = AddEncryptedBytes(w.zw, manifestEntryName, list, w.staging, w.password, w.at)) return e;
  if (Err e = zipClose(w.zw)) return e;
  if (Err e = w.out.sync()) return e;
  return w.out.close();
}

Err placeArchive(ArchiveWriter& w, const std::string& dir) {
  std::string finalPath = joinPath(dir, w.name);
  std::string unchecked = uncheckedName(finalPath);
  // After a copy to another volume the partial file is removed on the way out.
  if (Err e = moveFile(w.path, unchecked)) return e;
  w.finalPath = finalPath;
  w.path = unchecked;
  w.stage = ArchiveStage::Placed;
  return {};
}

Err checkArchive(ArchiveWriter& w, const std::vector<std::string>& databases, const std::vector<std::string>& extra) {
  Err e = verifyZip(w.path, w.password, databases, extra, true, w.name);
  if (!e) {
    w.stage = ArchiveStage::Verified;
    return {};
  }
  std::string failed = failedCheckName(w.finalPath);
  if (!renameReplace(w.path, failed)) {
    w.path = failed;
    w.stage = ArchiveStage::Unsound;
    // Best effort: the rename is on its way to the disk in any case.
    (void)syncDir(dirName(failed));
  }
  return e;
}

Err nameArchive(ArchiveWriter& w) {
  if (Err e = renameReplace(w.path, w.finalPath)) return e;
  w.path = w.finalPath;
  w.stage = ArchiveStage::Named;
  // Best effort: the rename is on its way to the disk in any case.
  (void)syncDir(dirName(w.finalPath));
  return {};
}

}  // namespace arcadel

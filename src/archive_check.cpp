/*
 * Builds the readme text of a backup archive, moves finished files into place, checks archives by
 * reading them back, and tidies up what interrupted runs left. The full check runs from verifyZip
 * through readEveryEntry and readEntry to ExtractEncrypted: each entry is decrypted, hashed and
 * measured, then the collected results are compared with the manifest stored inside the archive.
 * matchListing is the cheap variant and decrypts nothing. The two cleaners and nameVerifiedArchive
 * judge files by name alone, so they depend on the naming rules of classifyName and on the staging
 * prefixes.
 */
#include "archive_check.h"

#include <set>

#include "aeszip.h"
#include "crypto.h"
#include "archive_names.h"
#include "fs.h"
#include "paths.h"
#include "program.h"
#include "runlog.h"
#include "text.h"
#include "zipfile.h"

namespace arcadel {

// Plain text for a person to read, not the encrypted list that parseManifest takes. Each line ends
// in CR LF. A database called Demo with 2048 raw bytes gives "Demo.bak  2048 bytes".
std::string manifest(const Status& st, const LocalTime& runTime) {
  std::vector<std::string> lines;
  lines.push_back(std::string("Arcadel ") + version);
  lines.push_back("Fecha: " + formatDayMinute(runTime));
  lines.push_back("Tipo: BACKUP DATABASE ... WITH COPY_ONLY, CHECKSUM (no afecta a otras copias)");
  lines.push_back("");
  for (const DBSize& d : st.Databases) lines.push_back(format("%s.bak  %d bytes", d.Name, d.RawBytes));
  for (const FolderStat& f : st.Folders)
    lines.push_back(format("carpeta %s: %d archivos, %d bytes", f.Path, f.Files, f.RawBytes));
  lines.push_back("");
  lines.push_back(
      format("%s es la lista cifrada de lo que lleva esta copia, con la que Arcadel comprueba que nadie "
             "ha cambiado, quitado ni renombrado nada dentro.",
             manifestEntryName));
  lines.push_back("");
  // Read by whoever has only the archive: no other document is at hand.
  lines.push_back("Para devolver estas bases a Gesden (tras una avería, o en un ordenador nuevo con SQL Server):");
  lines.push_back("- Con Arcadel: en una consola de administrador, «arcadel recuperar --archivo <este .zip>».");
  lines.push_back("  Pide la contraseña de las copias y una confirmación, y guarda antes lo que haya en SQL Server.");
  lines.push_back("- A mano: abre este .zip con 7-Zip y la contraseña de las copias y saca los .bak. En SQL Server");
  lines.push_back("  Management Studio, para cada uno: Bases de datos > Restaurar base de datos > Dispositivo >");
  lines.push_back("  el .bak > en Opciones, «Sobrescribir la base de datos existente» > Aceptar.");
  lines.push_back("Si no sabes hacerlo, pide ayuda a tu técnico.");
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

// An Err tests true on failure, so the negated call is the successful rename; the folder is then
// flushed to make the new name durable. Any rename error, whatever its cause, leads to the copy.
// On that path src still exists afterwards.
Err moveFile(const std::string& src, const std::string& dst) {
  if (!renameReplace(src, dst)) return syncDir(dirName(dst));
  // Typically another volume: copy under a temporary name, then rename.
  return copyFileThrough(src, dst);
}

// dst changes only at the final rename, so a failure before it leaves whatever dst held. The
// temporary name derives from dst, not src, which lets that last rename replace dst without
// another copy.
Err copyFileThrough(const std::string& src, const std::string& dst) {
  File in;
  if (Err e = openRead(src, in)) return e;
  std::string tmp = copyTempName(dst);
  File out;
  // Created anew: a file someone else left under that name keeps its owner's rights through a rename.
  if (Err e = createNewFile(tmp, out, 0666)) return e;
  std::vector<char> buf(1 << 20);
  for (;;) {
    size_t got = 0;
    Err e = in.read(buf.data(), buf.size(), got);
    if (!e && got > 0) e = out.write(buf.data(), got);
    if (e) {
      // Best effort: a copy that failed is removed again now or by the next run.
      (void)out.close();
      (void)removeFile(tmp);
      return e;
    }
    // A read of zero bytes without error is the end of the source.
    if (got == 0) break;
  }
  // Flushed before the rename: otherwise a power cut could leave the final name on a file whose
  // data never reached the disk.
  Err e = out.sync();
  // Closing happens even after a failed flush, and the earlier error wins. A close error also
  // prevents the rename, since it can report a lost write.
  if (Err c = out.close(); c && !e) e = c;
  if (!e) e = renameReplace(tmp, dst);
  // The source was only read; the caller removes it.
  (void)in.close();
  if (e) {
    (void)removeFile(tmp);  // best effort, as above
    return e;
  }
  return syncDir(dirName(dst));
}

namespace {

// The extraction already refuses surplus bytes, so after it a mismatch means the entry ended
// short. For sizes reported by an OwnRead callback, this catches both directions.
Err sizeAsAnnounced(const ZipEntry& e, int64_t count) {
  if (uint64_t(count) == e.uncompressedSize) return {};
  return errorf("%s: %d bytes, se esperaban %d", shownText(e.name), count, e.uncompressedSize);
}

}  // namespace

// Passes every decrypted piece to also, when given, and then to the hash. Those pieces arrive
// before the authentication code at the entry's end is checked, so whatever also collected counts
// only if this returns no error. read is filled in only on success.
Err readEntry(ZipReader& zr, const ZipEntry& e, const std::string& password, EntryRead& read, const Sink& also) {
  Sha256 digest;
  if (Err err = digest.init()) return err;
  int64_t count = 0;
  Sink sink = [&](const char* p, size_t n) {
    if (also)
      if (Err err = also(p, n)) return err;
    return digest.update(p, n);
  };
  if (Err err = ExtractEncrypted(zr, e, password, sink, count)) return errorf("%s: %w", shownText(e.name), err);
  if (Err err = sizeAsAnnounced(e, count)) return err;
  uint8_t sum[Sha256::size];
  if (Err err = digest.final(sum)) return err;
  read = {e.name, count, hexLower(sum, sizeof sum)};
  return {};
}

// An archive without the manifest entry is no error: present stays false. On failure present is
// false too, but text may already hold part of the content, so callers must look at the error
// first.
Err readManifestText(ZipReader& zr, const std::string& password, std::string& text, bool& present) {
  present = false;
  text.clear();
  for (const ZipEntry& e : zr.entries) {
    if (e.name != manifestEntryName) continue;
    // Checking the declared size is enough to bound the memory used, because ExtractEncrypted
    // refuses output beyond that size.
    if (e.uncompressedSize > maxManifestBytes) return newError("demasiado grande");
    int64_t count = 0;
    Sink keep = [&text](const char* p, size_t n) {
      text.append(p, n);
      return Err{};
    };
    if (Err err = ExtractEncrypted(zr, e, password, keep, count)) return err;
    present = true;
    return {};
  }
  return {};
}

// Compares names and the sizes declared in the archive's directory, without needing the password.
// Changed content of equal length is not noticed here; that takes readEveryEntry.
Err matchListing(const ArchiveManifest& m, const ZipReader& zr) {
  std::vector<EntryRead> listed;
  for (const ZipEntry& e : zr.entries)
    if (e.name != manifestEntryName) listed.push_back({e.name, int64_t(e.uncompressedSize), ""});
  return matchManifest(m, listed);
}

Err readEveryEntry(const std::string& path, const std::string& password, ArchiveRead& read) {
  ZipReader zr;
  if (Err e = openZip(path, zr)) return e;
  return readEveryEntry(zr, password, {}, read);
}

// own may read an entry itself and set taken, filling in r; entries it leaves are read here. With
// listed, the caller supplies an already parsed manifest and the stored one is not decrypted
// again, though its position is still checked.
Err readEveryEntry(ZipReader& zr, const std::string& password, const OwnRead& own, ArchiveRead& read,
                   const ArchiveManifest* listed) {
  read = ArchiveRead();
  for (size_t i = 0; i < zr.entries.size(); i++) {
    const ZipEntry& e = zr.entries[i];
    if (e.name == manifestEntryName) {
      // Written last, after everything it lists.
      if (read.hasManifest || i + 1 != zr.entries.size())
        return wrapError(format("%s no está donde la escribe Arcadel", manifestEntryName), errNotAsWritten);
      read.hasManifest = true;
      if (listed) {
        read.manifest = *listed;
        continue;
      }
      if (e.uncompressedSize > maxManifestBytes) return errorf("%s demasiado grande", manifestEntryName);
      std::string text;
      EntryRead r;
      Sink keep = [&text](const char* p, size_t n) {
        text.append(p, n);
        return Err{};
      };
      if (Err err = readEntry(zr, e, password, r, keep)) return err;
      // Parsed only after readEntry succeeded, so the text has passed authentication.
      if (Err err = parseManifest(text, read.manifest)) return err;
      continue;
    }
    EntryRead r;
    bool taken = false;
    if (own)
      if (Err err = own(e, r, taken)) return err;
    if (taken) {
      // The name comes from the archive, whatever own put there, because matchManifest and
      // verifyZip work with it.
      r.name = e.name;
      if (Err err = sizeAsAnnounced(e, r.size)) return err;
    } else if (Err err = readEntry(zr, e, password, r)) {
      return err;
    }
    if (r.size == 0 && endsWith(e.name, ".bak")) return errorf("%s está vacío", shownText(e.name));
    read.entries.push_back(r);
  }
  // The comparison waits until here because the manifest is the last entry. Its absence is
  // accepted at this level; verifyZip decides whether it is required.
  if (read.hasManifest) return matchManifest(read.manifest, read.entries);
  return {};
}

Err verifyZip(const std::string& path, const std::string& password, const std::vector<std::string>& databases,
              const std::vector<std::string>& extra, bool requireManifest, const std::string& archiveName) {
  ArchiveRead read;
  if (Err e = readEveryEntry(path, password, read)) return e;
  if (requireManifest && !read.hasManifest) return errorf("falta %s", manifestEntryName);
  // Matching contents do not show which archive this is: an older copy under a new name would
  // agree with its own manifest. The recorded archive name tells them apart.
  if (requireManifest && read.manifest.archive != archiveName)
    return wrapError(format("%s es de otra copia (%s)", manifestEntryName, shownText(read.manifest.archive)),
                     errNotAsWritten);
  // read.entries leaves the manifest out, so its name must not be among extra.
  std::set<std::string> present;
  for (const EntryRead& r : read.entries) present.insert(r.name);
  std::vector<std::string> missing;
  for (const std::string& d : databases)
    if (!present.count(d + ".bak")) missing.push_back(d);
  if (!missing.empty()) return errorf("faltan bases en la copia: %s", join(missing, ", "));
  if (!present.count(readmeEntryName)) return errorf("falta %s", readmeEntryName);
  for (const std::string& name : extra)
    if (!present.count(name)) return errorf("falta en la copia: %s", shownText(name));
  return {};
}

// keep is a full path and is compared as text, so it must be spelled as joinPath(dir, name) gives
// it. A folder that cannot be listed and files that cannot be removed are passed over silently.
void cleanDestination(const std::string& dir, const std::string& keep) {
  std::vector<DirEntry> entries;
  if (listDir(dir, entries)) return;
  for (const DirEntry& d : entries) {
    if (d.info.isDir) continue;
    // Only this program's names: the destination may be a folder shared with other files.
    ArchiveName a = classifyName(d.name);
    bool leftover = a.kind == ArchiveKind::Unchecked || a.kind == ArchiveKind::CopyTemp;
    // The name must be a leftover form and the final name it stands for must be that of a nightly
    // archive; other kinds stay.
    if (!leftover || classifyName(a.final).kind != ArchiveKind::Nightly) continue;
    if (joinPath(dir, d.name) == keep) continue;
    if (!removeFile(joinPath(dir, d.name))) logf("  borrado resto de una copia interrumpida: %s", d.name);
  }
}

// Returns the path that still needs protecting, or "" when there is none. It has to run before
// cleanDestination, which would delete the verified archive while it still has its unchecked name;
// if the rename fails, the returned path can serve as keep there.
std::string nameVerifiedArchive(const Status& previous, const std::string& dir) {
  if (!previous.Verified) return "";
  // Only an archive of this destination, under one of the program's names.
  ArchiveName a = classifyName(baseName(previous.File));
  if (a.kind != ArchiveKind::Unchecked || classifyName(a.final).kind != ArchiveKind::Nightly) return "";
  std::string name = a.final, finalPath = joinPath(dir, name);
  // Rebuilding the path from dir proves the file lies directly in this destination: one with the
  // same base name in another folder compares unequal.
  if (joinPath(dir, baseName(previous.File)) != previous.File || !pathExists(previous.File)) return "";
  if (Err e = renameReplace(previous.File, finalPath)) {
    logf("  AVISO: la copia anterior está comprobada pero no se le pudo dar su nombre (se conserva): %s: %v",
         previous.File, e);
    return previous.File;
  }
  // Best effort: the rename reaches the disk with the folder's next flush in any case.
  (void)syncDir(dir);
  logf("  la copia anterior estaba comprobada y ahora tiene su nombre: %s", name);
  return "";
}

// Removes every .bak directly in dir, whoever made it, so dir must be a folder used for staging
// alone and no backup may be in progress there. Subfolders are left as they are.
void cleanStaging(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (listDir(dir, entries)) return;
  for (const DirEntry& d : entries) {
    if (d.info.isDir) continue;
    const std::string& n = d.name;
    bool leftover = endsWith(n, ".bak") || endsWith(n, ".partial") || startsWith(n, deflateTempPrefix) ||
                    startsWith(n, smallTempPrefix);
    if (!leftover) continue;
    if (!removeFile(joinPath(dir, n))) logf("  borrado resto de una copia interrumpida: %s", n);
  }
}

}  // namespace arcadel

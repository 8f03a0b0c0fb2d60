#include "recheck.h"

#include "archive_check.h"
#include "archive_names.h"
#include "clock.h"
#include "crypto.h"
#include "db.h"
#include "fs.h"
#include "paths.h"
#include "runlog.h"
#include "text.h"

namespace arcadel {

namespace {

// Tonight's reading speed when nothing was measured: a slow disk.
constexpr double assumedBytesPerSecond = 20.0 * 1048576;

// "<database>.bak" at the top of an archive, as the program names them.
bool isDatabaseBackup(const std::string& entry) {
  return endsWith(entry, ".bak") && !contains(entry, "/") && validIdent(entry.substr(0, entry.size() - 4));
}

bool programArchive(const std::string& name) {
  ArchiveKind k = classifyName(name).kind;
  return k == ArchiveKind::Nightly || k == ArchiveKind::Safety;
}

// The whole archive read back as the nightly check reads it, and the file's
// SHA-256; the list of contents must name the archive as it is named here.
Err readBackWhole(const std::string& path, const std::string& name, const std::string& password, std::string& sha256,
                  std::vector<std::string>& databases) {
  if (Err e = sha256File(path, sha256)) return e;
  ArchiveRead read;
  if (Err e = readEveryEntry(path, password, read)) return e;
  databases.clear();
  for (const EntryRead& r : read.entries)
    if (isDatabaseBackup(r.name)) databases.push_back(r.name.substr(0, r.name.size() - 4));
  if (read.hasManifest && read.manifest.archive != name)
    return wrapError(format("su lista de contenido es de otra copia (%s)", shownText(read.manifest.archive)),
                     errNotAsWritten);
  return {};
}

// Reads one archive of the ledger back entirely and records what it found.
void reread(LedgerEntry& e, const std::string& dir, const std::string& password, const std::string& at) {
  std::string path = joinPath(dir, e.Name), sha256;
  std::vector<std::string> databases;
  Err err = readBackWhole(path, e.Name, password, sha256, databases);
  bool proved = !e.Sha256.empty();
  if (proved && !sha256.empty() && sha256 != e.Sha256) {
    e.Problem = problemChanged;
    e.ProblemSince = at;
    logf("  AVISO: la copia %s ha cambiado desde que se comprobó (su huella SHA-256 es otra)", shownText(e.Name));
    return;
  }
  if (err) {
    e.Problem = proved && isNotExist(err) ? problemMissing : problemUnreadable;
    e.ProblemSince = at;
    logf("  AVISO: la copia %s no se puede leer entera: %v", shownText(e.Name), err);
    return;
  }
  if (!proved) {
    e.Sha256 = sha256;
    e.Proved = at;
  }
  e.Databases = databases;
  e.Rechecked = at;
  logf("  copia %s leída otra vez entera: correcta", shownText(e.Name));
}

// Whether reading size bytes back fits before the budget's end.
bool fits(const RereadBudget& budget, int64_t size) {
  double speed = budget.bytesPerSecond > 0 ? budget.bytesPerSecond : assumedBytesPerSecond;
  auto need = std::chrono::duration<double>(double(size) / speed);
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(need) <=
         budget.until;
}

// What the ledger does not know yet: archives under the program's names wait
// to be read back; other files are noted as the technician found them.
void takeIn(FolderLedger& l, const std::vector<FileSeen>& files) {
  for (const FileSeen& f : files) {
    if (findEntry(l, f.name)) continue;
    if (programArchive(f.name)) {
      LedgerEntry e;
      e.Name = f.name;
      e.Size = f.size;
      e.Modified = f.modified;
      recordArchive(l, e);
    } else if (classifyName(f.name).kind == ArchiveKind::Foreign) {
      l.Noted.push_back(f.name);
    }
  }
}

void rereadWhileThereIsTime(FolderLedger& l, const std::string& dir, const std::string& password,
                            const std::string& tonight, const RereadBudget& budget, const std::string& at) {
  for (const std::string& name : rereadOrder(l, tonight)) {
    LedgerEntry* e = findEntry(l, name);
    if (!fits(budget, e->Size)) {
      logf("  AVISO: la copia %s no se lee otra vez esta noche: no daría tiempo antes del límite de dos horas",
           shownText(name));
      continue;
    }
    reread(*e, dir, password, at);
  }
}

}  // namespace

Err seeFolder(const std::string& dir, std::vector<FileSeen>& files) {
  files.clear();
  std::vector<DirEntry> entries;
  if (Err e = listDir(dir, entries)) return e;
  for (const DirEntry& d : entries) {
    FileInfo info = d.info;
    // Details the listing could not give are asked for again.
    if (!info.isDir && !info.isRegular && !info.isLink && statPath(joinPath(dir, d.name), info)) continue;
    if (info.isDir) continue;
    files.push_back({d.name, info.size, info.mtime});
  }
  return {};
}

Ledger ledgerFor(const std::string& dir, std::string& note) {
  note.clear();
  Ledger l;
  Err e = loadLedger(l);
  if (!e && l.Dir == dir) return l;
  if (e && !isNotExist(e)) note = format("el historial de las copias no se pudo leer (%v): se empieza otro", e);
  if (!e) note = format("el historial de las copias era de otra carpeta (%s): se empieza otro", l.Dir);
  l = Ledger();
  l.Dir = dir;
  return l;
}

Err provedEntry(const std::string& dir, const std::string& name, LedgerEntry& e) {
  std::string path = joinPath(dir, name);
  FileInfo info;
  if (Err err = statPath(path, info)) return err;
  e = LedgerEntry();
  e.Name = name;
  e.Size = info.size;
  e.Modified = info.mtime;
  if (Err err = sha256File(path, e.Sha256)) return err;
  e.Proved = e.Rechecked = formatStatusTime(now());
  return {};
}

NightlyLook lookAtArchives(FolderLedger& l, const std::string& dir, const std::string& password,
                           const std::string& tonight, const RereadBudget& budget) {
  NightlyLook look;
  std::vector<FileSeen> files;
  if (Err e = seeFolder(dir, files)) {
    logf("  AVISO: no se pudo revisar la carpeta de las copias: %v", e);
    return look;
  }
  std::string at = formatStatusTime(now());
  bool adopting = std::all_of(l.Archives.begin(), l.Archives.end(),
                              [&tonight](const LedgerEntry& e) { return e.Name == tonight; }) &&
                  l.Noted.empty();
  if (adopting) takeIn(l, files);
  rereadWhileThereIsTime(l, dir, password, tonight, budget, at);
  look.problems = findProblems(l, files);
  markProblems(l, look.problems, at);
  for (const LedgerProblem& p : look.problems) look.leaveAlone.insert(p.name);
  for (const LedgerEntry& e : l.Archives)
    if (e.Sha256.empty() || !e.Problem.empty()) look.leaveAlone.insert(e.Name);
  look.leaveAlone.insert(l.Noted.begin(), l.Noted.end());
  return look;
}

void adoptArchives(const std::string& dir, const std::string& password, const Writer& out) {
  std::string note;
  Ledger l = ledgerFor(dir, note);
  if (!note.empty()) logf("  %s", note);
  bool fresh = l.Archives.empty() && l.Noted.empty();
  std::vector<FileSeen> files;
  if (seeFolder(dir, files)) return;
  std::string at = formatStatusTime(now());
  for (const FileSeen& f : files) {
    if (findEntry(l, f.name)) continue;
    if (!programArchive(f.name)) {
      if (fresh && classifyName(f.name).kind == ArchiveKind::Foreign) l.Noted.push_back(f.name);
      continue;
    }
    LedgerEntry e;
    e.Name = f.name;
    e.Size = f.size;
    e.Modified = f.modified;
    reread(e, dir, password, at);
    recordArchive(l, e);
    if (e.Problem.empty()) fprint(out, "Copia que ya había, comprobada: %s\n", shownText(f.name));
    else
      fprint(out, "AVISO: la copia que ya había %s no se puede leer entera con esta contraseña; no se borra.\n",
             shownText(f.name));
  }
  if (Err e = saveLedger(l))
    fprint(out, "AVISO: no se pudo guardar el historial de las copias %s: %v\n", ledgerPath(), e);
}

Err recordNewArchive(const std::string& dir, const std::string& name) {
  std::string note;
  Ledger l = ledgerFor(dir, note);
  if (!note.empty()) logf("  %s", note);
  LedgerEntry e;
  if (Err err = provedEntry(dir, name, e)) return err;
  recordArchive(l, e);
  return saveLedger(l);
}

}  // namespace arcadel

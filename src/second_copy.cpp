#include "second_copy.h"

#include <algorithm>
#include <chrono>

#include "access.h"
#include "archive_check.h"
#include "archive_names.h"
#include "backup_login.h"
#include "clock.h"
#include "folders.h"
#include "fs.h"
#include "paths.h"
#include "removable.h"
#include "runlog.h"
#include "secret.h"
#include "text.h"
#include "warnings.h"

namespace arcadel {

namespace {

// The ledger's part for dir: a part of another folder (setup was given a new
// one) is started again.
void partFor(Ledger& l, const std::string& dir) {
  if (l.Second.Dir == dir) return;
  if (!l.Second.Dir.empty())
    logf("  segunda copia: el historial era de otra carpeta (%s): se empieza otro", l.Second.Dir);
  l.Second = FolderLedger();
  l.Second.Dir = dir;
}

// What a run in which the copy did not happen ends with.
SecondCopy notDone(SecondCopy sc, const char* outcome, const std::string& warning) {
  sc.outcome = outcome;
  sc.warnings.push_back(warning);
  return sc;
}

// The folder, made on a disk that is there (a new disk of the rotation has none yet).
Err makeFolder(const std::string& dir) {
  if (isFolder(dir)) return {};
  bool created = false;
  return createDestination(dir, created);
}

// Whether the folder holds name as the ledger proved it there.
bool holdsProved(const FolderLedger& part, const std::string& dir, const std::string& name) {
  FileInfo info;
  if (statPath(joinPath(dir, name), info)) return false;
  return provedAndUnchanged(part, FileSeen{name, info.size, info.mtime});
}

// The copy under its unchecked name, read back there entirely as the night's
// archive is (its list of contents naming it), and only then named. One that
// fails its reading is not kept: the archive of the destination is the one to keep.
Err copyAndProve(const std::string& src, const std::string& dir, const std::string& name,
                 const std::vector<std::string>& databases, const std::string& password, bool& unreadable) {
  unreadable = false;
  std::string finalPath = joinPath(dir, name), unchecked = uncheckedName(finalPath);
  if (Err e = copyFileThrough(src, unchecked)) return e;
  if (Err e = verifyZip(unchecked, password, databases, {}, true, name)) {
    unreadable = true;
    (void)removeFile(unchecked);  // best effort: the next run's clean-up takes what stays
    return e;
  }
  if (Err e = renameReplace(unchecked, finalPath)) return e;
  return syncDir(dir);
}

// The folder's archives against its part of the ledger, and its retention.
void lookAndPrune(SecondCopy& sc, FolderLedger& part, const std::string& dir, const std::string& name,
                  const std::string& password, const Retention& rule, const RereadBudget& budget) {
  NightlyLook look = lookAtArchives(part, dir, password, name, budget);
  for (const std::string& text : problemTexts(look.problems)) sc.warnings.push_back("segunda copia: " + text);
  LocalTime own;
  if (!archiveNameTime(name, own)) return;
  Err e = prune(dir, rule, own, sc.deleted, look.leaveAlone, lastCopyOfEachDatabase(part, name));
  forgetArchives(part, sc.deleted);
  for (const std::string& gone : sc.deleted) logf("  segunda copia: borrada por la retención: %s", gone);
  if (e) sc.warnings.push_back(format("retención de la segunda copia: %v", e));
}

void eject(SecondCopy& sc, const std::string& dir) {
  std::string done;
  if (Err e = ejectDisk(dir, done)) {
    logf("  segunda copia: no se expulsa el disco: %v", e);
    return;
  }
  logf("  segunda copia: %s", done);
}

}  // namespace

SecondCopy copyToSecond(const Config& cfg, Ledger& l, const std::string& name,
                        const std::vector<std::string>& databases, const std::string& password, const Retention& rule,
                        const RereadBudget& budget) {
  SecondCopy sc;
  const std::string& dir = cfg.SecondDest;
  if (dir.empty()) return sc;
  partFor(l, dir);
  sc.last = latestProof(l.Second);
  std::string root = diskRootOf(dir);
  if (root.empty() || !isFolder(root)) {
    logf("  segunda copia: el disco no está conectado (no existe %s)", root.empty() ? dir : root);
    return notDone(sc, secondCopyAbsent, secondAbsentWarning);
  }
  if (Err e = makeFolder(dir)) {
    logf("  segunda copia: carpeta %s: %v", dir, e);
    return notDone(sc, secondCopyFailed, format("la segunda copia no se pudo hacer: carpeta %s: %v", dir, e));
  }
  // What an interrupted copy left there goes first.
  cleanDestination(dir);
  bool copied = false;
  if (holdsProved(l.Second, dir, name)) {
    sc.outcome = secondCopyUpToDate;
    logf("  segunda copia: %s ya estaba en %s", name, dir);
  } else if (pathExists(joinPath(dir, name))) {
    // Not what the ledger proved there: it stays for the technician to see.
    logf("  segunda copia: %s ya está en %s pero no como se comprobó: no se sustituye", name, dir);
    sc.outcome = secondCopyFailed;
  } else {
    bool unreadable = false;
    if (Err e = copyAndProve(joinPath(cfg.Dest, name), dir, name, databases, password, unreadable)) {
      logf("  segunda copia: %s a %s: %v", name, dir, e);
      return notDone(sc, secondCopyFailed,
                     unreadable
                         ? format("la segunda copia en %s no se pudo leer entera y no se ha guardado: %v", dir, e)
                         : format("la segunda copia en %s no se pudo hacer: %v", dir, e));
    }
    LedgerEntry entry;
    if (Err e = provedEntry(dir, name, entry)) {
      logf("  segunda copia: %s no se pudo anotar en el historial de las copias: %v", name, e);
    } else {
      entry.Databases = databases;
      recordArchive(l.Second, entry);
    }
    copied = true;
    sc.outcome = secondCopyDone;
    sc.last = formatStatusTime(now());
    logf("  segunda copia: %s copiada a %s y leída entera: correcta", name, dir);
  }
  lookAndPrune(sc, l.Second, dir, name, password, rule, budget);
  if (sc.outcome == secondCopyFailed)
    sc.warnings.push_back(
        format("en la segunda copia ya hay un %s que no es el que se comprobó: avisa a tu técnico", name));
  if (copied && cfg.SecondEject) eject(sc, dir);
  return sc;
}

Err secondCopyNow(const Config& cfg, SecondCopy& done) {
  done = SecondCopy();
  if (cfg.SecondDest.empty())
    return newError("no hay segunda carpeta: elígela con «arcadel configurar --segunda-carpeta RUTA»");
  std::string password;
  Retention rule;
  if (Err e = unseal(cfg.ZipPassword, password)) return errorf("contraseña de las copias: %v", e);
  if (Err e = ParseRetention(cfg.Retention, rule)) return e;
  std::string note;
  Ledger l = ledgerFor(cfg.Dest, note);
  if (!note.empty()) logf("  AVISO: %s", note);
  std::vector<copyFile> copies;
  if (Err e = listCopies(cfg.Dest, copies)) return errorf("carpeta de las copias %s: %v", cfg.Dest, e);
  const LedgerEntry* newest = nullptr;
  for (const copyFile& c : datedUpTo(copies, now())) {
    FileInfo info;
    if (statPath(joinPath(cfg.Dest, c.Name), info) || !provedAndUnchanged(l, {c.Name, c.Size, info.mtime})) continue;
    newest = findEntry(l, c.Name);
    break;
  }
  if (!newest) return newError("no hay ninguna copia comprobada que llevar a la segunda carpeta");
  // The archive was proved when it was made: the second folder's look may use the night's budget.
  RereadBudget budget{std::chrono::steady_clock::now() + std::chrono::minutes(110), 0};
  done = copyToSecond(cfg, l, newest->Name, newest->Databases, password, rule, budget);
  if (Err e = saveLedger(l)) logf("  AVISO: no se pudo guardar el historial de las copias %s: %v", ledgerPath(), e);
  return {};
}

void recordSecondCopy(Status& st, const SecondCopy& sc, const Status* previous) {
  st.SecondCopy = sc.outcome;
  st.SecondLast = sc.last;
  if (previous && previous->SecondLast > st.SecondLast) st.SecondLast = previous->SecondLast;
  st.SecondDeleted = sc.deleted;
  for (const std::string& w : sc.warnings) appendWarning(st, w);
}

bool overlapsDestination(const std::string& dir, const std::string& dest) {
  return pathWithin(dir, dest) || pathWithin(dest, dir);
}

}  // namespace arcadel

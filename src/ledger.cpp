/*
 * Keeps the record of known archives for two folders, turns it into JSON and back, and compares it
 * with a folder listing. A check runs from loadLedger to findProblems, whose result goes to
 * markProblems, to acceptProblems or to problemTexts, and saveLedger then stores what changed. The
 * functions share no state beyond the ledger passed to them, and entries are matched by exact name
 * within one folder. Retention must call rememberDeleted before forgetArchives, because the sizes
 * come from the entries about to go.
 */
#include "ledger.h"

#include <algorithm>
#include <map>
#include <set>

#include "archive_names.h"
#include "clock.h"
#include "cloud_footprint.h"
#include "fs.h"
#include "json.h"
#include "layout.h"
#include "state.h"
#include "text.h"

namespace arcadel {

namespace {

// The problem fields, the databases and the second-folder mark are written only when they carry
// something; on reading, an absent key leaves the field at its default, so the round trip loses
// nothing.
JsonValue entryJson(const LedgerEntry& e, bool second) {
  JsonValue o = JsonValue::object();
  o.add("nombre", JsonValue::string(e.Name));
  o.add("bytes", JsonValue::integer(e.Size));
  o.add("modificada", JsonValue::integer(e.Modified));
  o.add("sha256", JsonValue::string(e.Sha256));
  o.add("comprobada", JsonValue::string(e.Proved));
  o.add("revisada", JsonValue::string(e.Rechecked));
  if (!e.Problem.empty()) {
    o.add("problema", JsonValue::string(e.Problem));
    o.add("problema_desde", JsonValue::string(e.ProblemSince));
  }
  if (!e.Databases.empty()) o.add("bases", JsonValue::strings(e.Databases));
  if (second) o.add("en_segunda_carpeta", JsonValue::boolean(true));
  return o;
}

// The caller must set second to false beforehand, as an entry without the mark leaves it
// untouched. A type error is reported ahead of a missing name, since a name of the wrong type
// would also be left empty.
Err parseEntry(const JsonReader& r, LedgerEntry& e, bool& second) {
  FirstErr first;
  first(jsonGetBool(r, "en_segunda_carpeta", second));
  first(jsonGetString(r, "nombre", e.Name));
  first(jsonGetInt(r, "bytes", e.Size));
  first(jsonGetInt(r, "modificada", e.Modified));
  first(jsonGetString(r, "sha256", e.Sha256));
  first(jsonGetString(r, "comprobada", e.Proved));
  first(jsonGetString(r, "revisada", e.Rechecked));
  first(jsonGetString(r, "problema", e.Problem));
  first(jsonGetString(r, "problema_desde", e.ProblemSince));
  first(jsonGetStrings(r, "bases", e.Databases));
  if (!first.err && e.Name.empty()) return newError("historial de las copias: una copia sin nombre");
  return first.err;
}

// Compares what a listing can show and reads no content; both size and time must match to the
// unit.
bool sameAsSeen(const LedgerEntry& e, const FileSeen& f) { return e.Size == f.size && e.Modified == f.modified; }

// Names, at most a few, for a line that must stay readable.
std::string someNames(const std::vector<std::string>& names) {
  // Seven names give the first five followed by " y 2 más"; exactly five give no suffix.
  const size_t shown = 5;
  std::vector<std::string> quoted;
  for (size_t i = 0; i < names.size() && i < shown; i++) quoted.push_back(shownText(names[i]));
  std::string text = join(quoted, ", ");
  if (names.size() > shown) text += format(" y %d más", int64_t(names.size() - shown));
  return text;
}

}  // namespace

namespace {

JsonValue toJson(const Ledger& l) {
  JsonValue j = JsonValue::object();
  j.add("formato", JsonValue::integer(l.Format));
  j.add("carpeta", JsonValue::string(l.Dir));
  // Both folders share this list, told apart by the mark alone; parseLedger sorts them back into
  // their folders.
  JsonValue list = JsonValue::array();
  for (const LedgerEntry& e : l.Archives) list.items.push_back(entryJson(e, false));
  for (const LedgerEntry& e : l.Second.Archives) list.items.push_back(entryJson(e, true));
  j.add("copias", list);
  j.add("otros_archivos", JsonValue::strings(l.Noted));
  if (!l.Second.Dir.empty()) j.add("segunda_carpeta", JsonValue::string(l.Second.Dir));
  if (!l.Second.Noted.empty()) j.add("otros_archivos_segunda", JsonValue::strings(l.Second.Noted));
  if (!l.Deleted.empty()) {
    JsonValue deleted = JsonValue::array();
    for (const DeletedArchive& d : l.Deleted) {
      JsonValue o = JsonValue::object();
      o.add("nombre", JsonValue::string(d.Name));
      o.add("bytes", JsonValue::integer(d.Size));
      o.add("borrada", JsonValue::string(d.At));
      deleted.items.push_back(o);
    }
    j.add("borradas", deleted);
  }
  return j;
}

}  // namespace

std::string ledgerJson(const Ledger& l) { return renderJson(toJson(l)); }

Err parseLedger(const std::string& text, Ledger& l) {
  // Starting from an empty ledger keeps old entries from mixing with the new ones. After an error
  // l may be partly filled, so its contents must not be used or saved.
  l = Ledger();
  JsonReader root;
  if (Err e = parseJson(text, root)) return errorf("historial de las copias dañado: %v", e);
  if (!jsonIsObject(root)) return newError("historial de las copias dañado: no es un objeto");
  FirstErr first;
  first(jsonGetInt(root, "formato", l.Format));
  first(jsonGetString(root, "carpeta", l.Dir));
  first(jsonGetStrings(root, "otros_archivos", l.Noted));
  first(jsonGetString(root, "segunda_carpeta", l.Second.Dir));
  first(jsonGetStrings(root, "otros_archivos_segunda", l.Second.Noted));
  std::vector<JsonReader> items, deleted;
  first(jsonGetObjects(root, "copias", items));
  first(jsonGetObjects(root, "borradas", deleted));
  if (first.err) return errorf("historial de las copias dañado: %v", first.err);
  // A document without "formato" passes, because the field keeps its default of 1. The check comes
  // before any record is read, so that records of another format are not interpreted by these
  // rules.
  if (l.Format != 1) return errorf("historial de las copias de un formato desconocido (%d)", l.Format);
  for (const JsonReader& item : items) {
    LedgerEntry e;
    bool second = false;
    if (Err err = parseEntry(item, e, second)) return err;
    // Both arms refer to folders inside l, so the entry lands in l itself and not in a copy. Going
    // through recordArchive means a name repeated within one folder ends as one entry, the last
    // one read.
    recordArchive(second ? l.Second : static_cast<FolderLedger&>(l), e);
  }
  for (const JsonReader& item : deleted) {
    DeletedArchive d;
    // Reuses first, which is known to hold no error by now; the first type error among these
    // records is reported after the loop.
    first(jsonGetString(item, "nombre", d.Name));
    first(jsonGetInt(item, "bytes", d.Size));
    first(jsonGetString(item, "borrada", d.At));
    l.Deleted.push_back(d);
  }
  if (first.err) return errorf("historial de las copias dañado: %v", first.err);
  return {};
}

// A failed read returns before l is touched, while a failed parse has already cleared it.
Err loadLedger(Ledger& l) {
  std::string text;
  if (Err e = readFile(ledgerPath(), text)) return e;
  return parseLedger(text, l);
}

Err saveLedger(const Ledger& l) { return saveJSON(ledgerPath(), toJson(l)); }

// The pointer goes into the Archives vector: adding or removing entries can invalidate it, so use
// it before calling recordArchive or forgetArchives.
LedgerEntry* findEntry(FolderLedger& l, const std::string& name) {
  for (LedgerEntry& e : l.Archives)
    if (e.Name == name) return &e;
  return nullptr;
}

const LedgerEntry* findEntry(const FolderLedger& l, const std::string& name) {
  for (const LedgerEntry& e : l.Archives)
    if (e.Name == name) return &e;
  return nullptr;
}

// Replacement is complete: Problem, ProblemSince and Databases of the old entry are lost unless
// the caller copied them into e. The entry keeps its place in the list.
void recordArchive(FolderLedger& l, const LedgerEntry& e) {
  if (LedgerEntry* old = findEntry(l, e.Name)) {
    *old = e;
    return;
  }
  l.Archives.push_back(e);
}

void forgetArchives(FolderLedger& l, const std::vector<std::string>& names) {
  std::set<std::string> gone(names.begin(), names.end());
  l.Archives.erase(std::remove_if(l.Archives.begin(), l.Archives.end(),
                                  [&gone](const LedgerEntry& e) { return gone.count(e.Name) > 0; }),
                   l.Archives.end());
}

// Gives at most one problem for an entry, so the order of the tests decides. An unreadable mark
// outranks a change, and a changed mark holds even if the file has since gone or again matches in
// size and time. A missing mark is not consulted: the listing alone decides whether the file is
// absent.
std::vector<LedgerProblem> findProblems(const FolderLedger& l, const std::vector<FileSeen>& files) {
  std::vector<LedgerProblem> problems;
  std::map<std::string, const FileSeen*> seen;
  for (const FileSeen& f : files) seen[f.name] = &f;
  std::set<std::string> noted(l.Noted.begin(), l.Noted.end());
  for (const LedgerEntry& e : l.Archives) {
    auto it = seen.find(e.Name);
    bool present = it != seen.end();
    if (e.Problem == problemUnreadable) {
      problems.push_back({LedgerProblem::Unreadable, e.Name});
    } else if (e.Problem == problemChanged || (present && !sameAsSeen(e, *it->second))) {
      problems.push_back({LedgerProblem::Changed, e.Name});
    } else if (!present) {
      problems.push_back({LedgerProblem::Missing, e.Name});
    }
  }
  for (const FileSeen& f : files) {
    // Known names were dealt with in the loop above, and noted ones are settled. Of the rest,
    // kinds other than the three tested below pass without a problem.
    if (findEntry(l, f.name) || noted.count(f.name)) continue;
    ArchiveKind kind = classifyName(f.name).kind;
    if (kind == ArchiveKind::Foreign) problems.push_back({LedgerProblem::Foreign, f.name});
    if (kind == ArchiveKind::Nightly || kind == ArchiveKind::Safety)
      problems.push_back({LedgerProblem::Unknown, f.name});
  }
  return problems;
}

// Expects the complete result of findProblems for this same folder: an entry absent from the list
// counts as having no problem, so a partial list would clear missing marks wrongly. Foreign and
// unknown files have no entry and leave no mark.
void markProblems(FolderLedger& l, const std::vector<LedgerProblem>& problems, const std::string& at) {
  std::map<std::string, const char*> marks;
  for (const LedgerProblem& p : problems) {
    if (p.kind == LedgerProblem::Changed) marks[p.name] = problemChanged;
    if (p.kind == LedgerProblem::Missing) marks[p.name] = problemMissing;
    if (p.kind == LedgerProblem::Unreadable) marks[p.name] = problemUnreadable;
  }
  for (LedgerEntry& e : l.Archives) {
    auto it = marks.find(e.Name);
    // Only a missing mark is lifted here. Changed and unreadable marks stay until the entry is
    // replaced or accepted.
    if (it == marks.end()) {
      // Back as it was (out of the cloud's trash, say): nothing to tell any more.
      if (e.Problem == problemMissing) e.Problem.clear(), e.ProblemSince.clear();
      continue;
    }
    // The same word keeps its first date, while a different one starts afresh: an archive missing
    // since Monday that is found on Wednesday with another size becomes changed since Wednesday.
    if (e.Problem == it->second) continue;
    e.Problem = it->second;
    e.ProblemSince = at;
  }
}

// An entry without a hash has not been read back yet, so it does not qualify even when size and
// time match.
bool provedAndUnchanged(const FolderLedger& l, const FileSeen& f) {
  const LedgerEntry* e = findEntry(l, f.name);
  return e && e->Problem.empty() && !e->Sha256.empty() && sameAsSeen(*e, f);
}

std::vector<std::string> acceptProblems(FolderLedger& l, const std::vector<LedgerProblem>& problems) {
  std::vector<std::string> names, gone;
  for (const LedgerProblem& p : problems) {
    names.push_back(p.name);
    // A missing file is not noted, so that if it ever returns under a nightly or safety name it is
    // reported as unknown instead of being passed over.
    if (p.kind == LedgerProblem::Missing) {
      gone.push_back(p.name);
      continue;
    }
    // Foreign and unknown names have no entry, and forgetting them changes nothing; for the
    // others, leaving the ledger is what lets the noted name silence them.
    gone.push_back(p.name);
    if (std::find(l.Noted.begin(), l.Noted.end(), p.name) == l.Noted.end()) l.Noted.push_back(p.name);
  }
  forgetArchives(l, gone);
  return names;
}

// All entries without a hash come first, in ledger order, and then a single hashed one, so
// successive nights work through the whole folder. Times are compared as text; an empty Rechecked
// sorts first, and on a tie the earlier entry wins.
std::vector<std::string> rereadOrder(const FolderLedger& l, const std::string& exclude) {
  std::vector<std::string> order;
  const LedgerEntry* oldest = nullptr;
  for (const LedgerEntry& e : l.Archives) {
    if (!e.Problem.empty() || e.Name == exclude) continue;
    if (e.Sha256.empty()) {
      order.push_back(e.Name);
    } else if (!oldest || e.Rechecked < oldest->Rechecked) {
      oldest = &e;
    }
  }
  if (oldest) order.push_back(oldest->Name);
  return order;
}

// If Monday's archive holds A and B and Tuesday's holds only B, both are kept: Monday's for A,
// Tuesday's for B. Entries with no databases listed protect nothing here.
std::set<std::string> lastCopyOfEachDatabase(const FolderLedger& l, const std::string& tonight) {
  std::map<std::string, std::pair<std::string, std::string>> newest;  // database (lower case) -> stamp, name
  for (const LedgerEntry& e : l.Archives) {
    ArchiveName a = classifyName(e.Name);
    if (a.kind != ArchiveKind::Nightly || !e.Problem.empty()) continue;
    std::string stamp = e.Name == tonight ? "~" : formatStamp(a.at);  // "~" sorts after every stamp
    for (const std::string& d : e.Databases) {
      // Lower case makes two spellings of one database compete for the same place instead of
      // keeping an archive each.
      auto& best = newest[toLower(d)];
      if (best.second.empty() || stamp > best.first) best = {stamp, e.Name};
    }
  }
  std::set<std::string> kept;
  for (const auto& [database, best] : newest) kept.insert(best.second);
  return kept;
}

// Uses the first proof, not the later rereadings, so rereading an old archive does not make the
// folder look freshly proved.
std::string latestProof(const FolderLedger& l) {
  std::string latest;
  for (const LedgerEntry& e : l.Archives)
    if (!e.Sha256.empty() && e.Problem.empty() && e.Proved > latest) latest = e.Proved;
  return latest;
}

void rememberDeleted(Ledger& l, const std::vector<std::string>& names, const std::string& at) {
  for (const std::string& name : names) {
    // The search covers the destination's entries, not those of Second. A name already forgotten
    // has no size to record and is skipped.
    const LedgerEntry* e = findEntry(l, name);
    if (e) l.Deleted.push_back({name, e->Size, at});
  }
  LocalTime now;
  // Without a readable time the age of the older records cannot be judged, so they all stay; the
  // new ones have been added already.
  if (!parseStatusTime(at, now)) return;
  l.Deleted.erase(std::remove_if(l.Deleted.begin(), l.Deleted.end(),
                                 [&now](const DeletedArchive& d) { return !inCloudTrash(d, now); }),
                  l.Deleted.end());
}

std::vector<std::string> problemTexts(const std::vector<LedgerProblem>& problems) {
  // Indexed by LedgerProblem::Kind, so the size must grow with that enum. Grouping gives one line
  // per kind present, in the fixed order below, whatever the order of the input.
  std::vector<std::string> byKind[5];
  for (const LedgerProblem& p : problems) byKind[p.kind].push_back(p.name);
  const std::string note = " Cuando lo haya revisado, tu técnico escribe «arcadel estado --aceptar-cambios».";
  std::vector<std::string> texts;
  if (auto& n = byKind[LedgerProblem::Changed]; !n.empty())
    texts.push_back(n.size() == 1 ? format("la copia %s ha cambiado después de comprobarse: puede ser un virus. No la "
                                           "borres y avisa a tu técnico.",
                                           someNames(n)) +
                                        note
                                  : format("las copias %s han cambiado después de comprobarse: puede ser un virus. No "
                                           "las borres y avisa a tu técnico.",
                                           someNames(n)) +
                                        note);
  if (auto& n = byKind[LedgerProblem::Missing]; !n.empty())
    texts.push_back(format("%s que Arcadel no ha borrado: %s. Si no las ha quitado tu técnico, avísale: puede ser "
                           "un virus, o Google Drive borrando aquí lo que se borró en la nube.",
                           n.size() == 1 ? "falta 1 copia" : format("faltan %d copias", int64_t(n.size())),
                           someNames(n)) +
                    note);
  if (auto& n = byKind[LedgerProblem::Unreadable]; !n.empty())
    texts.push_back(format("%s %s no se %s leer entera con la contraseña de las copias y no cuenta como copia "
                           "buena: avisa a tu técnico.",
                           n.size() == 1 ? "la copia" : "las copias", someNames(n),
                           n.size() == 1 ? "puede" : "pueden") +
                    note);
  if (auto& n = byKind[LedgerProblem::Foreign]; !n.empty())
    texts.push_back(format("en la carpeta de las copias hay %s que no %s de Arcadel (%s): puede ser un virus. No "
                           "los abras y avisa a tu técnico.",
                           n.size() == 1 ? "un archivo" : format("%d archivos", int64_t(n.size())),
                           n.size() == 1 ? "es" : "son", someNames(n)) +
                    note);
  if (auto& n = byKind[LedgerProblem::Unknown]; !n.empty())
    texts.push_back(format("%s %s no %s hecho ni comprobado este Arcadel y no cuenta como copia buena: avisa a tu "
                           "técnico.",
                           n.size() == 1 ? "la copia" : "las copias", someNames(n),
                           n.size() == 1 ? "la ha" : "las ha") +
                    note);
  return texts;
}

}  // namespace arcadel

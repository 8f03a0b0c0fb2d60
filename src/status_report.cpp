#include "status_report.h"

#include <algorithm>

#include "warnings.h"
#include "cloud_footprint.h"
#include "screen.h"
#include "second_copy.h"
#include "layout.h"
#include "recheck.h"
#include "runlog.h"
#include "state.h"
#include "commands.h"
#include "console.h"
#include "fs.h"
#include "options.h"
#include "paths.h"
#include "program.h"
#include "task.h"
#include "text.h"

namespace arcadel {

namespace {

// A run older than this without a newer one means the nightly backup stopped.
constexpr double maxAgeHours = 36;
// A start further ahead of the clock than this is no drift between clocks:
// the record or the clock is wrong, and the age says nothing.
constexpr double maxAheadHours = 10.0 / 60;

std::string dayText(const LocalTime& t) { return format("%02d/%02d/%04d", t.day, t.month, t.year); }

// A state file that is there but gives no record.
std::string unreadable(const std::string& name, const Err& e) {
  // The system refused to read it; otherwise its text is not the record.
  if (sysCodeOf(e) != 0) return format("no se pudo leer %s (%v)", name, e);
  return format("%s dañado (%v)", name, e);
}

// The configuration in short.
std::string configLines(const Config& c) {
  return itemsLine("Bases:", join(c.Databases, ", "), "· usuario", c.Login) +
         itemsLine("Copias en:", c.Dest, "· retención", c.Retention, "· aviso de disco", diskWarnThreshold(c.WarnPct),
                   "%");
}

// The nightly task: without it no backup runs again, unless setup was told
// to make none (another scheduler, a computer that is not the clinic's).
std::string taskLines(const StatusFacts& f, bool& problem) {
  const char* title = "Tarea programada «Arcadel»:";
  if (f.taskInstalled) return itemsLine(title, "instalada (cada noche)");
  if (f.config.NoTask) return itemsLine(title, "NO instalada (se configuró con --sin-tarea)");
  problem = true;
  return itemsLine(title, "NO instalada") + "  AVISO: sin ella no hay copia cada noche: abre otra vez el instalador.\n";
}

// " (hace N h)" and what is wrong with the run's start time.
std::string ageText(const std::string& at, const LocalTime& now, bool& problem) {
  double hours;
  if (!runAgeHours(at, now, hours)) {
    problem = true;
    return "  ⚠ HORA NO VÁLIDA EN estado.json";
  }
  std::string warning;
  if (hours > maxAgeHours) warning = "  ⚠ MÁS DE 36 HORAS SIN COPIA";
  if (hours < -maxAheadHours) warning = "  ⚠ HORA EN EL FUTURO (¿reloj cambiado?)";
  if (!warning.empty()) problem = true;
  if (hours < 0 && hours > -0.5) hours = 0;  // not "hace -0 h"
  return format(" (hace %.0f h)", hours) + warning;
}

// The newest archive a failed run leaves to rely on.
std::string lastGoodLine(const StatusFacts& f, const LocalTime& now) {
  if (f.copiesErr && !isNotExist(f.copiesErr))
    return "  Última copia buena: no se sabe (no se pudo leer la carpeta de las copias)\n";
  std::vector<copyFile> upToNow = datedUpTo(goodCopies(f), now);
  if (upToNow.empty()) return "  Última copia buena: ninguna en la carpeta de las copias\n";
  return format("  Última copia buena: %s (%s)\n", formatDayMinute(upToNow[0].At), upToNow[0].Name);
}

// A database that Express will soon stop, from the sizes the run recorded.
bool anyNearExpressLimit(const Status& st) {
  if (!st.SqlExpress) return false;
  for (const DBSize& d : st.Databases)
    if (nearExpressLimit(expressMeasure(d), st.ExpressLimit ? st.ExpressLimit : usualExpressLimitBytes)) return true;
  return false;
}

// The archive the last good run recorded must still be there as it was checked.
std::string tonightsArchiveLine(const StatusFacts& f, bool& problem) {
  const Status& st = f.status;
  if (f.statusErr || st.Status != "ok" || st.File.empty() || f.copiesErr) return "";
  if (joinPath(f.config.Dest, baseName(st.File)) != st.File) return "";  // another folder than today's
  for (const copyFile& x : f.copies) {
    if (x.Name != baseName(st.File)) continue;
    if (x.Size == st.ZipBytes) return "";
    problem = true;
    return format("  AVISO: la copia %s ha cambiado de tamaño desde que se comprobó (%s, ahora %s): puede ser un "
                  "virus. No la borres y avisa a tu técnico.\n",
                  shownText(x.Name), mb(st.ZipBytes), mb(x.Size));
  }
  problem = true;
  return format("  AVISO: la copia %s ya no está en la carpeta de las copias: avisa a tu técnico.\n",
                shownText(baseName(st.File)));
}

// The last run as "estado.json" records it.
std::string lastRunLines(const StatusFacts& f, const LocalTime& now, bool& problem) {
  if (f.statusErr) {
    problem = true;
    if (isNotExist(f.statusErr)) return "Última copia: ninguna todavía\n";
    return "Última copia: " + unreadable("estado.json", f.statusErr) + "\n" + lastGoodLine(f, now);
  }
  const Status& st = f.status;
  std::string out;
  if (st.Status != "ok") problem = true;
  std::string at = st.At.empty() ? "(sin hora)" : st.At;
  std::string age = ageText(st.At, now, problem);
  if (st.Status == "en_curso") out += format("⚠ COPIA INTERRUMPIDA o en marcha: empezó el %s%s y no terminó.\n", at, age);
  out += format("Última copia: %s%s · %s\n", at, age, st.Status);
  if (st.Status == "ok") {
    // The run is recorded as "ok" only after its archive was read back.
    out += format("  .bak %s → zip %s · verificada · %.0f s\n", mb(st.RawBytes), mb(st.ZipBytes), st.Seconds);
    for (const DBSize& d : st.Databases)
      out += format("    %-14s .bak %10s → %10s\n", d.Name, mb(d.RawBytes), mb(d.ZipBytes));
    for (const FolderStat& d : st.Folders)
      out += format("    carpeta %s: %d archivos, %s\n", d.Path, d.Files, mb(d.RawBytes));
  } else {
    out += itemsLine("  error:", st.Error);
    out += lastGoodLine(f, now);
  }
  out += tonightsArchiveLine(f, problem);
  // Its warning line names them: databases that no archive holds.
  if (!st.Unprotected.empty()) problem = true;
  // The warning line names the database; the sizes say that it is one.
  if (anyNearExpressLimit(st)) problem = true;
  if (!st.Warning.empty()) out += itemsLine("  AVISO:", st.Warning);
  return out;
}

// The last restore test, as "prueba.json" records it.
std::string restoreLine(const StatusFacts& f, bool& problem) {
  const std::string title = "Última prueba de restauración: ";
  if (f.restoreErr && isNotExist(f.restoreErr)) return title + "ninguna todavía\n";
  if (f.restoreErr) {
    problem = true;
    return title + unreadable("prueba.json", f.restoreErr) + "\n";
  }
  LocalTime t;
  if (!parseRFC3339(f.restore.At, t)) {
    problem = true;
    return title + format("prueba.json dañado (hora no válida: %q)\n", f.restore.At);
  }
  // A test that never reached the archive says nothing of it, good or bad.
  if (!f.restore.Judged)
    return title + format("%s · no se pudo hacer (%s)\n", formatDayMinute(t), f.restore.Reason);
  if (!f.restore.Ok) problem = true;
  return title + format("%s · %s (%s)\n", formatDayMinute(t), f.restore.Ok ? "correcta" : "FALLÓ",
                        baseName(f.restore.File));
}

// The archives kept in the destination folder.
std::string copiesLines(const StatusFacts& f, const LocalTime& now, bool& problem) {
  if (f.copiesErr) {
    problem = true;
    if (isNotExist(f.copiesErr)) return "Copias guardadas: ninguna (la carpeta de las copias no existe)\n";
    return format("Copias guardadas: no se pudo leer la carpeta de las copias (%v)\n", f.copiesErr);
  }
  // What the ledger says is wrong comes first: the copies counted are those to rely on.
  std::string ledgerLines;
  if (f.haveLedger) {
    for (const std::string& text : problemTexts(findProblems(f.ledger, f.files))) {
      ledgerLines += itemsLine("  AVISO:", text);
      problem = true;
    }
  }
  const std::vector<copyFile> c = goodCopies(f);
  if (c.empty()) {
    problem = true;
    return "Copias guardadas: ninguna\n" + ledgerLines;
  }
  int64_t total = 0;
  for (const copyFile& x : c) total += x.Size;
  // Archives named after a later time (a clock that ran ahead, copies brought
  // from another computer) are not the newest, as for retention.
  std::vector<copyFile> upToNow = datedUpTo(c, now), later = datedAfter(c, now);
  std::string out;
  if (upToNow.empty()) {
    problem = true;
    out = format("Copias guardadas: %d (%s en total), todas con fecha posterior a ahora\n", int64_t(c.size()), mb(total));
  } else {
    out = format("Copias guardadas: %d (%s en total), de %s a %s\n", int64_t(c.size()), mb(total), dayText(c.back().At),
                 formatDayMinute(upToNow.front().At));
  }
  if (!later.empty()) {
    std::vector<std::string> names;
    for (const copyFile& x : later) names.push_back(x.Name);
    out += later.size() == 1
               ? format("  AVISO: 1 copia tiene fecha posterior a ahora (¿reloj adelantado?): %s\n", names[0])
               : format("  AVISO: %d copias tienen fecha posterior a ahora (¿reloj adelantado?): %s\n",
                        int64_t(later.size()), join(names, ", "));
  }
  // A newest archive much smaller than the one before usually means a database went missing.
  if (upToNow.size() >= 2 && upToNow[0].Size < upToNow[1].Size / 2) {
    out += "  AVISO: la última copia mide menos de la mitad que la anterior.\n";
    problem = true;
  }
  return out + ledgerLines;
}

// The destination volume, with the nightly run's own warning rule.
std::string diskLines(const StatusFacts& f, bool& problem) {
  if (f.diskErr || f.diskTotal == 0) return "";
  double used;
  std::string warning = diskWarning(f.diskTotal, f.diskFree, f.config.WarnPct, used);
  std::string out = format("Disco de las copias: %.0f%% usado, %s libres\n", used, mb(f.diskFree));
  if (!warning.empty()) {
    out += itemsLine("  AVISO:", warning);
    problem = true;
  }
  return out;
}

// A warning line for the clinic, wrapped within 80 columns under its indent.
std::string warningLines(const std::string& text) { return wrapText("AVISO: " + text, 2, 80); }

// When the second folder last received a verified copy: by the last run's
// record or the ledger, whichever is later; not before the folder was chosen.
std::string secondLast(const StatusFacts& f) {
  std::string last = f.statusErr ? "" : f.status.SecondLast;
  if (f.haveLedger && f.ledger.Second.Dir == f.config.SecondDest) last = std::max(last, latestProof(f.ledger.Second));
  if (last < f.config.SecondSince) last.clear();
  return last;
}

// The second folder: when it last received a verified copy, what its archives
// are, and a problem when it has gone too long without one.
std::string secondLines(const StatusFacts& f, const LocalTime& now, bool& problem) {
  const Config& c = f.config;
  if (c.SecondDest.empty()) return "";
  std::string out = itemsLine("Segunda copia en:", c.SecondDest);
  std::string last = secondLast(f);
  LocalTime lastAt, since;
  bool timed = parseStatusTime(last, lastAt);
  if (timed)
    out += format("  Última copia comprobada allí: %s%s\n", formatDayMinute(lastAt),
                  format(" (hace %.0f días)", std::max(0.0, secondsSinceWallTime(lastAt, now) / 86400)));
  else
    out += "  Última copia comprobada allí: ninguna todavía\n";
  int64_t maxDays = c.SecondMaxDays > 0 ? c.SecondMaxDays : defaultSecondMaxDays;
  LocalTime reference = lastAt;
  bool referenced = timed || parseStatusTime(c.SecondSince, reference);
  double days = referenced ? secondsSinceWallTime(reference, now) / 86400 : 0;
  if (referenced && days > double(maxDays)) {
    problem = true;
    bool share = startsWith(c.SecondDest, "\\\\");
    out += warningLines(format("la segunda copia lleva %d días sin recibir ninguna copia comprobada: %s.", int64_t(days),
                               share ? "comprueba que la carpeta de red está disponible"
                                     : "conecta el disco USB de las copias"));
  }
  if (f.secondErr) {
    out += "  (el disco de la segunda copia no está conectado ahora)\n";
    return out;
  }
  if (f.haveLedger && f.ledger.Second.Dir == c.SecondDest) {
    for (const std::string& text : problemTexts(findProblems(f.ledger.Second, f.secondFiles))) {
      out += warningLines("segunda copia: " + text);
      problem = true;
    }
  }
  return out;
}

// What the destination takes in Google Drive: the folder, and what retention
// deleted in the last days, which Drive keeps in its trash and counts.
// Without the ledger what the trash holds is not known: no figure rather than a low one.
std::string cloudLines(const StatusFacts& f, const LocalTime& now, bool& problem) {
  if (f.filesErr || !f.haveLedger) return "";
  int64_t folder = 0;
  for (const FileSeen& x : f.files) folder += x.size;
  int64_t trash = cloudTrashBytes(f.ledger.Deleted, now);
  std::string out = format("Google Drive (previsto): %s = carpeta %s + papelera %s\n", cloudSize(folder + trash),
                           cloudSize(folder), cloudSize(trash));
  int64_t limitGB = f.config.CloudWarnGB > 0 ? f.config.CloudWarnGB : defaultCloudWarnGB;
  if (folder + trash <= limitGB * bytesPerGB) return out;
  problem = true;
  return out + warningLines(format("las copias ocupan unos %s en Google Drive, más de los %d GB del aviso. Cuando la "
                                   "cuenta se llena, Drive deja de subirlas sin avisar: amplía el espacio de la cuenta "
                                   "de Google (o cambia el aviso con «arcadel configurar --aviso-nube N»).",
                                   cloudSize(folder + trash), limitGB));
}

// The result of a recovery in the report's words.
std::string recoveryResultText(const std::string& result) {
  if (result == recoveryDone) return "correcta";
  if (result == recoveryChecksFailed) return "hecha, con ERRORES en las comprobaciones";
  if (result == recoveryUnfinished) return "NO TERMINADA";
  if (result == recoveryNothingChanged) return "no se hizo (no se cambió nada)";
  return result;
}

// The last recovery, and the safety archives that recoveries leave beside
// the copies (never pruned: they hold what was there before). A recovery
// that did not end well is a problem until a nightly run has started since.
std::string recoveryLines(const StatusFacts& f, bool& problem) {
  std::string out;
  const std::string title = "Última recuperación: ";
  if (f.recoveryErr) {
    problem = true;
    out += title + unreadable("recuperacion.json", f.recoveryErr) + "\n";
  } else if (f.recoveryRecorded) {
    const RecoveryRecord& rec = f.recovery;
    LocalTime at, from, run;
    bool timed = parseStatusTime(rec.At, at);
    out += title + format("%s · %s\n", timed ? formatDayMinute(at) : "(sin hora)", recoveryResultText(rec.Result));
    out += format("  de la copia %s", shownText(baseName(rec.File)));
    out += parseStatusTime(rec.ArchiveTime, from) ? format(" (del %s)\n", formatDayMinute(from)) : "\n";
    std::vector<std::string> missing;
    for (const RecoveredDatabase& d : rec.Databases)
      if (d.State != databaseRecovered) missing.push_back(d.State == databasePartWay ? d.Name + " (a medias)" : d.Name);
    if (rec.Result == recoveryUnfinished && !missing.empty()) out += itemsLine("  sin recuperar:", join(missing, ", "));
    bool runSince = timed && !f.statusErr && parseStatusTime(f.status.At, run) && run.unix >= at.unix;
    if ((rec.Result == recoveryUnfinished || rec.Result == recoveryChecksFailed) && !runSince) {
      problem = true;
      out += "  AVISO: la recuperación no terminó bien y no ha habido ninguna copia desde\n"
             "  entonces: avisa a tu técnico.\n";
    }
  }
  if (!f.safetyCopies.empty()) {
    int64_t total = 0;
    for (const copyFile& c : f.safetyCopies) total += c.Size;
    out += format("Copias de antes de recuperar: %d (%s), la última del %s\n", int64_t(f.safetyCopies.size()),
                  mb(total), formatDayMinute(f.safetyCopies[0].At));
  }
  return out;
}

}  // namespace

bool runAgeHours(const std::string& at, const LocalTime& now, double& hours) {
  LocalTime t;
  if (!parseStatusTime(at, t)) return false;
  hours = secondsSinceWallTime(t, now) / 3600;
  return true;
}

std::vector<copyFile> goodCopies(const StatusFacts& f) {
  std::vector<copyFile> good;
  bool failedTest = !f.restoreErr && !f.restore.Ok && f.restore.Judged;
  for (const copyFile& c : f.copies) {
    if (failedTest && f.restore.File == joinPath(f.config.Dest, c.Name)) continue;
    if (f.haveLedger) {
      auto seen = std::find_if(f.files.begin(), f.files.end(), [&c](const FileSeen& x) { return x.name == c.Name; });
      if (seen == f.files.end() || !provedAndUnchanged(f.ledger, *seen)) continue;
    }
    good.push_back(c);
  }
  return good;
}

StatusReport statusReport(const StatusFacts& f, const LocalTime& now) {
  StatusReport r;
  r.text = configLines(f.config);
  r.text += taskLines(f, r.problem);
  r.text += lastRunLines(f, now, r.problem);
  r.text += restoreLine(f, r.problem);
  r.text += copiesLines(f, now, r.problem);
  r.text += secondLines(f, now, r.problem);
  r.text += recoveryLines(f, r.problem);
  r.text += diskLines(f, r.problem);
  r.text += cloudLines(f, now, r.problem);
  if (r.problem) r.text += "ESTADO: HAY UN PROBLEMA (ver arriba).\n";
  return r;
}

namespace {

// The technician's "taken note" of what the ledger found, logged.
void acceptChanges(StatusFacts& f) {
  std::vector<std::string> names = acceptProblems(f.ledger, findProblems(f.ledger, f.files));
  // The second folder's too, when its disk is there to be seen.
  if (!f.secondErr && !f.config.SecondDest.empty() && f.ledger.Second.Dir == f.config.SecondDest)
    for (const std::string& n : acceptProblems(f.ledger.Second, findProblems(f.ledger.Second, f.secondFiles)))
      names.push_back(n);
  if (names.empty()) {
    writeStdout("No hay cambios que anotar.\n");
    return;
  }
  if (Err e = saveLedger(f.ledger)) {
    writeStdout(format("ERROR: no se pudo guardar el historial de las copias %s: %v\n", ledgerPath(), e));
    return;
  }
  // The report holds the console: the log file alone gets the line.
  quietLog = true;
  (void)openLog();
  std::vector<std::string> shown;
  for (const std::string& n : names) shown.push_back(shownText(n));
  logf("cambios en la carpeta de las copias anotados por el técnico: %s", join(shown, ", "));
  writeStdout(format("Anotado (ya no se avisa de ello): %s\n", join(shown, ", ")));
}

}  // namespace

int cmdStatus(const Args& args) {
  bool accept = false;
  FlagSet fs("estado");
  fs.addBool("aceptar-cambios", &accept, false,
             "anotar como vistos los cambios de la carpeta de las copias (después de revisarlos)");
  if (int code = fs.parse(args); code >= 0) return code;
  if (!fs.rest.empty()) {
    writeStderr("unexpected argument: " + fs.rest[0] + "\n" + fs.usageText());
    return 2;
  }
  writeStdout(itemsLine("Arcadel", version));
  StatusFacts f;
  if (Err e = loadConfig(f.config)) {
    writeStdout(e.text() + "\n");
    return 1;
  }
  f.haveLedger = !loadLedger(f.ledger) && f.ledger.Dir == f.config.Dest;
  f.filesErr = seeFolder(f.config.Dest, f.files);
  if (f.filesErr) f.haveLedger = false;
  if (!f.config.SecondDest.empty()) f.secondErr = seeFolder(f.config.SecondDest, f.secondFiles);
  if (accept && f.haveLedger) acceptChanges(f);
  f.taskInstalled = taskExists();
  f.statusErr = readStatus(f.status);
  f.restoreErr = readRestoreResult(restoreResultPath(), f.restore);
  f.copiesErr = listCopies(f.config.Dest, f.copies);
  f.diskErr = diskUsage(f.config.Dest, f.diskTotal, f.diskFree);
  Err recoveryErr = readRecoveryRecord(recoveryRecordPath(), f.recovery);
  f.recoveryRecorded = !recoveryErr;
  if (recoveryErr && !isNotExist(recoveryErr)) f.recoveryErr = recoveryErr;
  (void)listSafetyCopies(f.config.Dest, f.safetyCopies);
  StatusReport r = statusReport(f, now());
  writeStdout(r.text);
  return r.problem ? 1 : 0;
}

}  // namespace arcadel

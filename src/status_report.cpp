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

// What the report found wrong, each in a sentence for the first line: what
// happened, then what to do.
struct Findings {
  bool problem = false;
  std::vector<std::string> texts;
  void add(std::string text) {
    problem = true;
    texts.push_back(std::move(text));
  }
  // A problem whose sentence another one already gives.
  void told() { problem = true; }
};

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

// A run's start as the rest of the report shows times; the record's own text
// when it is no time.
std::string shownAt(const std::string& at) {
  LocalTime t;
  if (at.empty()) return "(sin hora)";
  return parseStatusTime(at, t) ? formatDayMinute(t) : at;
}

// "05/03/2026 a las 00:30", for sentences.
std::string dayAt(const std::string& at) {
  LocalTime t;
  if (!parseStatusTime(at, t)) return "(hora no válida)";
  return format("%s a las %02d:%02d", dayText(t), t.hour, t.minute);
}

// A run's outcome in words: estado.json keeps the codes that monitoring reads.
std::string outcomeText(const std::string& status) {
  if (status == "ok") return "correcta";
  if (status == "error") return "falló";
  if (status == "en_curso") return "en marcha o interrumpida";
  return status;
}

// The configuration in short.
std::string configLines(const Config& c) {
  return itemsLine("Bases:", join(c.Databases, ", "), "· usuario", c.Login) +
         itemsLine("Copias en:", c.Dest, "· retención", c.Retention, "· aviso de disco", diskWarnThreshold(c.WarnPct),
                   "%");
}

// The nightly task: without it no backup runs again, unless setup was told
// to make none (another scheduler, a computer that is not the clinic's).
std::string taskLines(const StatusFacts& f, Findings& found) {
  const char* title = "Tarea programada «Arcadel»:";
  if (f.taskInstalled) return itemsLine(title, "instalada (cada noche)");
  if (f.config.NoTask) return itemsLine(title, "NO instalada (se configuró con --sin-tarea)");
  found.add("la copia de cada noche no está programada. Abre otra vez el instalador.");
  return itemsLine(title, "NO instalada") + "  AVISO: sin ella no hay copia cada noche: abre otra vez el instalador.\n";
}

// " (hace N h)" and what is wrong with the run's start time.
std::string ageText(const std::string& at, const LocalTime& now, Findings& found) {
  double hours;
  if (!runAgeHours(at, now, hours)) {
    found.add("la hora del resultado de la última copia no es válida. Avisa a tu técnico.");
    return "  ⚠ HORA NO VÁLIDA EN estado.json";
  }
  std::string warning;
  if (hours > maxAgeHours) {
    warning = "  ⚠ MÁS DE 36 HORAS SIN COPIA";
    found.add(
        "hace más de 36 horas que no se hace ninguna copia. Deja el ordenador encendido por la noche con la "
        "sesión abierta; si mañana sigue igual, avisa a tu técnico.");
  }
  if (hours < -maxAheadHours) {
    warning = "  ⚠ HORA EN EL FUTURO (¿reloj cambiado?)";
    found.add(
        "la última copia tiene una hora posterior a ahora: ¿se ha cambiado el reloj del ordenador? Avisa a tu "
        "técnico.");
  }
  if (hours < 0 && hours > -0.5) hours = 0;  // not "hace -0 h"
  // Days read better than hours once the age is past two days.
  if (hours > 48) return format(" (hace %.0f días)", hours / 24) + warning;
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
std::vector<std::string> databasesNearExpressLimit(const Status& st) {
  std::vector<std::string> names;
  if (!st.SqlExpress) return names;
  for (const DBSize& d : st.Databases)
    if (nearExpressLimit(expressMeasure(d), st.ExpressLimit ? st.ExpressLimit : usualExpressLimitBytes))
      names.push_back(d.Name);
  return names;
}

// The archive the last good run recorded must still be there as it was checked.
std::string tonightsArchiveLine(const StatusFacts& f, Findings& found) {
  const Status& st = f.status;
  if (f.statusErr || st.Status != "ok" || st.File.empty() || f.copiesErr) return "";
  if (joinPath(f.config.Dest, baseName(st.File)) != st.File) return "";  // another folder than today's
  for (const copyFile& x : f.copies) {
    if (x.Name != baseName(st.File)) continue;
    if (x.Size == st.ZipBytes) return "";
    found.add(
        "la copia de la última noche ha cambiado desde que se comprobó: puede ser un virus. No la borres y "
        "avisa a tu técnico.");
    return format(
        "  AVISO: la copia %s ha cambiado de tamaño desde que se comprobó (%s, ahora %s): puede ser un "
        "virus. No la borres y avisa a tu técnico.\n",
        shownText(x.Name), mb(st.ZipBytes), mb(x.Size));
  }
  found.add("la copia de la última noche ya no está en la carpeta de las copias. Avisa a tu técnico.");
  return format("  AVISO: la copia %s ya no está en la carpeta de las copias: avisa a tu técnico.\n",
                shownText(baseName(st.File)));
}

// What a run that did not end well means for the clinic.
void runProblem(const StatusFacts& f, Findings& found) {
  const Status& st = f.status;
  // Without the task nothing tries again by itself.
  std::string next = f.taskInstalled ? "No hagas nada: se repetirá esta noche; si vuelve a fallar, avisa a tu técnico."
                                     : "Avisa a tu técnico.";
  if (st.Status == "en_curso") {
    found.add(format("la copia del %s no ha terminado: sigue en marcha o se cortó (¿se apagó el ordenador?). %s",
                     dayAt(st.At), next));
  } else if (st.Status != "ok") {
    found.add(format("la copia del %s falló%s. %s", dayAt(st.At), plainCause(st.Error), next));
  }
}

// The last run as "estado.json" records it.
std::string lastRunLines(const StatusFacts& f, const LocalTime& now, Findings& found) {
  if (f.statusErr) {
    if (!isNotExist(f.statusErr)) {
      found.add("no se puede leer el resultado de la última copia. Avisa a tu técnico.");
      return "Última copia: " + unreadable("estado.json", f.statusErr) + "\n" + lastGoodLine(f, now);
    }
    if (f.taskInstalled)
      found.add("todavía no se ha hecho ninguna copia. No hagas nada: la primera se hará esta noche.");
    else if (f.config.NoTask) found.add("todavía no se ha hecho ninguna copia. Avisa a tu técnico.");
    else found.told();  // the missing task says what to do
    return "Última copia: ninguna todavía\n";
  }
  const Status& st = f.status;
  std::string out;
  runProblem(f, found);
  std::string at = shownAt(st.At);
  std::string age = ageText(st.At, now, found);
  if (st.Status == "en_curso")
    out += format("⚠ COPIA INTERRUMPIDA o en marcha: empezó el %s%s y no terminó.\n", at, age);
  out += format("Última copia: %s%s · %s\n", at, age, outcomeText(st.Status));
  if (st.Status == "ok") {
    // The run is recorded as "ok" only after its archive was read back.
    out += format("  .bak %s → zip %s · verificada · %.0f s\n", mb(st.RawBytes), mb(st.ZipBytes), st.Seconds);
    for (const DBSize& d : st.Databases)
      out += format("    %-14s .bak %10s → %10s\n", d.Name, mb(d.RawBytes), mb(d.ZipBytes));
    for (const FolderStat& d : st.Folders)
      out += format("    carpeta %s: %d archivos, %s\n", d.Path, d.Files, mb(d.RawBytes));
  } else {
    // The interrupted run's record has no error: the line above says it all.
    if (!st.Error.empty()) out += itemsLine("  Para tu técnico:", st.Error);
    out += lastGoodLine(f, now);
  }
  out += tonightsArchiveLine(f, found);
  // Its warning line names them: databases that no archive holds.
  if (!st.Unprotected.empty())
    found.add(format("%s no %s en las copias. Abre otra vez el instalador para %s.", join(st.Unprotected, ", "),
                     st.Unprotected.size() == 1 ? "entra" : "entran",
                     st.Unprotected.size() == 1 ? "añadirla" : "añadirlas"));
  // The warning line names the database and the sizes; the first line, what to do.
  if (std::vector<std::string> near = databasesNearExpressLimit(st); !near.empty())
    found.add(format("%s se acerca al tamaño máximo de SQL Server Express. Avisa a tu técnico.", join(near, ", ")));
  if (!st.Warning.empty()) out += itemsLine("  AVISO:", st.Warning);
  return out;
}

// The last restore test, as "prueba.json" records it.
std::string restoreLine(const StatusFacts& f, Findings& found) {
  const std::string title = "Última prueba de restauración: ";
  if (f.restoreErr && isNotExist(f.restoreErr)) return title + "ninguna todavía\n";
  if (f.restoreErr) {
    found.add("no se puede leer el resultado de la última prueba de restauración. Avisa a tu técnico.");
    return title + unreadable("prueba.json", f.restoreErr) + "\n";
  }
  LocalTime t;
  if (!parseRFC3339(f.restore.At, t)) {
    found.add("no se puede leer el resultado de la última prueba de restauración. Avisa a tu técnico.");
    return title + format("prueba.json dañado (hora no válida: %q)\n", f.restore.At);
  }
  // A test that never reached the archive says nothing of it, good or bad.
  if (!f.restore.Judged) return title + format("%s · no se pudo hacer (%s)\n", formatDayMinute(t), f.restore.Reason);
  if (!f.restore.Ok)
    found.add("la última prueba de restauración falló: puede que esa copia no sirva. Avisa a tu técnico.");
  return title +
         format("%s · %s (%s)\n", formatDayMinute(t), f.restore.Ok ? "correcta" : "FALLÓ", baseName(f.restore.File));
}

// The archives kept in the destination folder.
std::string copiesLines(const StatusFacts& f, const LocalTime& now, Findings& found) {
  if (f.copiesErr) {
    if (isNotExist(f.copiesErr)) {
      found.add("la carpeta de las copias no existe. Avisa a tu técnico.");
      return "Copias guardadas: ninguna (la carpeta de las copias no existe)\n";
    }
    found.add("no se puede leer la carpeta de las copias. Avisa a tu técnico.");
    return format("Copias guardadas: no se pudo leer la carpeta de las copias (%v)\n", f.copiesErr);
  }
  // What the ledger says is wrong comes first: the copies counted are those to rely on.
  std::string ledgerLines;
  if (f.haveLedger) {
    std::vector<std::string> texts = problemTexts(findProblems(f.ledger, f.files));
    for (const std::string& text : texts) ledgerLines += itemsLine("  AVISO:", text);
    if (!texts.empty())
      found.add(
          "en la carpeta de las copias hay cambios que Arcadel no ha hecho. No borres nada y avisa a tu "
          "técnico.");
  }
  const std::vector<copyFile> c = goodCopies(f);
  if (c.empty()) {
    // Before the first run, the line on the last run says what to do.
    if (f.statusErr && isNotExist(f.statusErr)) found.told();
    else found.add("no hay ninguna copia buena en la carpeta de las copias. Avisa a tu técnico.");
    return "Copias guardadas: ninguna\n" + ledgerLines;
  }
  int64_t total = 0;
  for (const copyFile& x : c) total += x.Size;
  // Archives named after a later time (a clock that ran ahead, copies brought
  // from another computer) are not the newest, as for retention.
  std::vector<copyFile> upToNow = datedUpTo(c, now), later = datedAfter(c, now);
  std::string out;
  if (upToNow.empty()) {
    found.add(
        "todas las copias tienen una fecha posterior a ahora: ¿se ha cambiado el reloj del ordenador? Avisa a "
        "tu técnico.");
    out =
        format("Copias guardadas: %d (%s en total), todas con fecha posterior a ahora\n", int64_t(c.size()), mb(total));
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
    out += "  AVISO: la última copia mide menos de la mitad que la anterior. Avisa a tu técnico.\n";
    found.add("la última copia mide menos de la mitad que la anterior: puede faltar una base. Avisa a tu técnico.");
  }
  return out + ledgerLines;
}

// The destination volume, with the nightly run's own warning rule.
std::string diskLines(const StatusFacts& f, Findings& found) {
  if (f.diskErr || f.diskTotal == 0) return "";
  double used;
  std::string warning = diskWarning(f.diskTotal, f.diskFree, f.config.WarnPct, used);
  std::string out = format("Disco de las copias: %.0f%% usado, %s libres\n", used, mb(f.diskFree));
  if (!warning.empty()) {
    out += itemsLine("  AVISO:", warning);
    found.add(
        format("el disco de las copias está casi lleno (%.0f %% usado). Avisa a tu técnico para que haga "
               "sitio.",
               used));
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
std::string secondLines(const StatusFacts& f, const LocalTime& now, Findings& found) {
  const Config& c = f.config;
  if (c.SecondDest.empty()) return "";
  std::string out = itemsLine("Segunda copia en:", c.SecondDest);
  std::string last = secondLast(f);
  LocalTime lastAt;
  bool timed = parseStatusTime(last, lastAt);
  if (timed) {
    double hours = std::max(0.0, secondsSinceWallTime(lastAt, now) / 3600);
    out += format("  Última copia comprobada allí: %s%s\n", formatDayMinute(lastAt),
                  hours > 48 ? format(" (hace %.0f días)", hours / 24) : format(" (hace %.0f h)", hours));
  } else out += "  Última copia comprobada allí: ninguna todavía\n";
  int64_t maxDays = c.SecondMaxDays > 0 ? c.SecondMaxDays : defaultSecondMaxDays;
  LocalTime reference = lastAt;
  bool referenced = timed || parseStatusTime(c.SecondSince, reference);
  double days = referenced ? secondsSinceWallTime(reference, now) / 86400 : 0;
  if (referenced && days > double(maxDays)) {
    bool share = startsWith(c.SecondDest, "\\\\");
    found.add(format("la segunda copia lleva %d días sin recibir ninguna copia. %s.", int64_t(days),
                     share ? "Comprueba que la carpeta de red está disponible; si sigue igual, avisa a tu técnico"
                           : "Conecta el disco USB de las copias"));
    out += warningLines(
        format("la segunda copia lleva %d días sin recibir ninguna copia comprobada: %s.", int64_t(days),
               share ? "comprueba que la carpeta de red está disponible" : "conecta el disco USB de las copias"));
  }
  if (f.secondErr) {
    out += "  (el disco de la segunda copia no está conectado ahora)\n";
    return out;
  }
  if (f.haveLedger && f.ledger.Second.Dir == c.SecondDest) {
    std::vector<std::string> texts = problemTexts(findProblems(f.ledger.Second, f.secondFiles));
    for (const std::string& text : texts) out += warningLines("segunda copia: " + text);
    if (!texts.empty())
      found.add(
          "en la carpeta de la segunda copia hay cambios que Arcadel no ha hecho. No borres nada y avisa a tu "
          "técnico.");
  }
  return out;
}

// What the destination takes in Google Drive: the folder, and what retention
// deleted in the last days, which Drive keeps in its trash and counts.
// Without the ledger what the trash holds is not known: no figure rather than a low one.
std::string cloudLines(const StatusFacts& f, const LocalTime& now, Findings& found) {
  if (f.filesErr || !f.haveLedger) return "";
  int64_t folder = 0;
  for (const FileSeen& x : f.files) folder += x.size;
  int64_t trash = cloudTrashBytes(f.ledger.Deleted, now);
  std::string out = format("Google Drive (previsto): %s = carpeta %s + papelera %s\n", cloudSize(folder + trash),
                           cloudSize(folder), cloudSize(trash));
  int64_t limitGB = f.config.CloudWarnGB > 0 ? f.config.CloudWarnGB : defaultCloudWarnGB;
  if (folder + trash <= limitGB * bytesPerGB) return out;
  found.add("las copias ocupan en Google Drive más de lo previsto y pueden dejar de subirse. Avisa a tu técnico.");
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
std::string recoveryLines(const StatusFacts& f, Findings& found) {
  std::string out;
  const std::string title = "Última recuperación: ";
  if (f.recoveryErr) {
    found.add("no se puede leer el resultado de la última recuperación. Avisa a tu técnico.");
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
      found.add("la última recuperación de Gesden no terminó bien. Avisa a tu técnico.");
      out +=
          "  AVISO: la recuperación no terminó bien y no ha habido ninguna copia desde\n"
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

// The first line: whether all is well, and otherwise each problem with what
// to do, in the order the report shows them.
std::string verdictLines(const StatusFacts& f, const LocalTime& now, const Findings& found) {
  if (found.texts.empty() && found.problem) return "HAY UN PROBLEMA: mira abajo.\n";
  if (found.texts.size() == 1) return "HAY UN PROBLEMA: " + found.texts[0] + "\n";
  if (found.texts.size() > 1) {
    std::string out = format("HAY %d PROBLEMAS:\n", int64_t(found.texts.size()));
    for (const std::string& text : found.texts) out += "  · " + text + "\n";
    return out;
  }
  // No problem: the last run was good and recent. "Esta noche" only for a
  // run of the last night.
  LocalTime t;
  double hours = 0;
  bool tonight = parseStatusTime(f.status.At, t) && runAgeHours(f.status.At, now, hours) && hours < 24 &&
                 (t.hour >= 18 || t.hour < 8);
  if (tonight) return "Todo bien: la copia de esta noche está hecha y comprobada.\n";
  return format("Todo bien: la última copia, del %s, está hecha y comprobada.\n", shownAt(f.status.At));
}

}  // namespace

std::string notConfiguredVerdict(const Err& err) {
  if (isNotExist(err)) return "HAY UN PROBLEMA: Arcadel no está instalado en este ordenador. Abre el instalador.\n";
  return "HAY UN PROBLEMA: no se puede leer la configuración. Avisa a tu técnico.\n";
}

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
  Findings found;
  std::string body = configLines(f.config);
  body += taskLines(f, found);
  body += lastRunLines(f, now, found);
  body += restoreLine(f, found);
  body += copiesLines(f, now, found);
  body += secondLines(f, now, found);
  body += recoveryLines(f, found);
  body += diskLines(f, found);
  body += cloudLines(f, now, found);
  StatusReport r;
  r.problem = found.problem;
  if (r.problem) body += "ESTADO: HAY UN PROBLEMA (ver arriba).\n";
  r.verdict = verdictLines(f, now, found);
  r.text = body;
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
    stdoutWriter("No hay cambios que anotar.\n");
    return;
  }
  if (Err e = saveLedger(f.ledger)) {
    stdoutWriter(format("ERROR: no se pudo guardar el historial de las copias %s: %v\n", ledgerPath(), e));
    return;
  }
  // The report holds the console: the log file alone gets the line.
  quietLog = true;
  (void)openLog();
  std::vector<std::string> shown;
  for (const std::string& n : names) shown.push_back(shownText(n));
  logf("cambios en la carpeta de las copias anotados por el técnico: %s", join(shown, ", "));
  stdoutWriter(format("Anotado (ya no se avisa de ello): %s\n", join(shown, ", ")));
}

}  // namespace

int cmdStatus(const Args& args) {
  bool accept = false;
  FlagSet fs("estado");
  fs.addBool("aceptar-cambios", &accept, false,
             "anotar como vistos los cambios de la carpeta de las copias (después de revisarlos)");
  if (int code = fs.parse(args); code >= 0) return code;
  if (!fs.rest.empty()) {
    stderrWriter("unexpected argument: " + fs.rest[0] + "\n" + fs.usageText());
    return 2;
  }
  StatusFacts f;
  if (Err e = loadConfig(f.config)) {
    stdoutWriter(notConfiguredVerdict(e) + itemsLine("Arcadel", version) + e.text() + "\n");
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
  stdoutWriter(r.verdict + itemsLine("Arcadel", version) + r.text);
  return r.problem ? 1 : 0;
}

}  // namespace arcadel

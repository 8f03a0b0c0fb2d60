/*
 * Checks the Spanish text, the problem flag and the one-glance verdict that statusReport makes
 * from a StatusFacts and a given moment. Apart from RunAge, which tests the age calculation alone,
 * the tests start from clinic(), a setup where all is well, change some facts and compare the
 * result. The expected body is put together from shared pieces in the order of the report: head,
 * the last run, restored, kept, and the closing line verdict when there is a problem. The moment
 * is passed in as an argument, so the expected ages do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "archive_names.h"
#include "warnings.h"
#include "fs.h"
#include "paths.h"
#include "status_report.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

// A date that does not exist is reported as a failure of the running test, but EXPECT_TRUE does
// not stop it and t is returned all the same. The constants below also call this through
// marchCopy, before any test has started.
LocalTime at(int y, int mo, int d, int h, int mi, int s = 0) {
  LocalTime t;
  EXPECT_TRUE(makeLocalTime(y, mo, d, h, mi, s, t));
  return t;
}

// The name of the nightly archive of that day of March 2026 at 00:30.
std::string marchCopy(int day) { return copyFileName(at(2026, 3, day, 0, 30)); }

// Name and time come from the same LocalTime, so they cannot disagree. The minute is 30 whatever
// the hour: copy(5, 9, 1000) is an archive of 1000 bytes from 5 March at 09:30.
copyFile copy(int day, int hour, int64_t size) {
  LocalTime t = at(2026, 3, day, hour, 30);
  return {copyFileName(t), t, size};
}

// The error of a file that is not there, as the system gives it.
Err notThere() {
  // Only a place to read into. The relative path counts on there being no folder no-existe in the
  // working directory.
  std::string text;
  return readFile("no-existe/prueba.json", text);
}

// A clinic whose backups work: a good run, a passed restore test, one archive.
StatusFacts clinic() {
  StatusFacts f;
  f.config.Databases = {"GELITE", "GDOC"};
  f.config.Login = "copia_arcadel";
  f.config.Dest = "D:\\Copias";
  f.config.Retention = "diarias:7,mensuales:6";
  f.config.WarnPct = 80;
  f.taskInstalled = true;
  // Many expected ages are counted from this time: seen on 5 March at 09:30:12 the run is exactly
  // 9 hours old. Moving it changes the texts of nearly all the tests below.
  f.status.At = "2026-03-05T00:30:12";
  f.status.Status = "ok";
  // File is a full path, of which the report shows just the name. At carries an offset from UTC,
  // and a time without one is reported as a damaged record.
  f.restore = {joinPath("D:\\Copias", marchCopy(4)), formatRFC3339(at(2026, 3, 4, 2, 41, 9)), true, true, ""};
  // One archive of 2^20 bytes, which prints as 1.0 MB. It is dated the day before the last run, so
  // it is also the "last good copy" when a test makes that run fail.
  f.copies = {copy(4, 0, 1048576)};
  // With an error here the report has no disk line. Tests that want one must clear diskErr as well
  // as set the two sizes.
  f.diskErr = newError("no such folder");
  return f;
}

// Follows the configuration and the task in clinic(), so a value changed there must be changed
// here too. The task line has to stay last, because TheNightlyTask cuts head off at that line and
// puts its own in its place.
const std::string head =
    "Bases: GELITE, GDOC · usuario copia_arcadel\n"
    "Copias en: D:\\Copias · retención diarias:7,mensuales:6 · aviso de disco 80 %\n"
    "Tarea programada «Arcadel»: instalada (cada noche)\n";
// clinic() gives the run no sizes and no duration, hence the zeros.
const std::string okLines = "  .bak 0.0 MB → zip 0.0 MB · verificada · 0 s\n";
const std::string restored = "Última prueba de restauración: 04/03/2026 02:41 · correcta (" + marchCopy(4) + ")\n";
// The single archive is both the oldest and the newest. The oldest is shown by its day, the newest
// with its time as well.
const std::string kept = "Copias guardadas: 1 (1.0 MB en total), de 04/03/2026 a 04/03/2026 00:30\n";
// The last line of the body when something is wrong. It is not the verdict field of StatusReport,
// which TheFirstLineSaysWhatToDo covers.
const std::string verdict = "ESTADO: HAY UN PROBLEMA (ver arriba).\n";

}  // namespace

TEST(StatusReport, RunAge) {
  // The first case lies 36 hours and 20 minutes before this. Only the form with full digits, a T
  // and seconds, and without a zone, is read; dates and hours that do not exist, such as 30
  // February or 24:00, are refused as well.
  LocalTime now = at(2026, 3, 6, 12, 50, 12);
  struct Case {
    std::string at;
    bool ok;
    double hours;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-03-05T00:30:12", true, 36 + 20.0 / 60},
           {"2026-03-05T00:50:12", true, 36},
           {"2026-03-06T14:50:12", true, -2},  // in the future
           {"2026-03-06T12:50:12", true, 0},
           {"2026-03-05 00:30:12", false, 0},
           {"2026-3-05T00:30:12", false, 0},
           {"2026-03-05T00:30:12Z", false, 0},
           {"2026-03-05T00:30", false, 0},
           {"2026-02-30T00:30:12", false, 0},
           {"2026-03-05T24:00:00", false, 0},
           {"+026-03-05T00:30:12", false, 0},
           {"", false, 0},
       }) {
    // No case expects 99, so a call that returns true without setting the age is noticed. After a
    // refusal the value is not looked at.
    double hours = 99;
    EXPECT_EQ(runAgeHours(c.at, now, hours), c.ok) << c.at;
    if (c.ok) {
      EXPECT_NEAR(hours, c.hours, 1e-9) << c.at;
    }
  }
}

TEST(StatusReport, AgeRules) {
  struct Case {
    LocalTime now;
    std::string age;
    bool problem;
  };
  const std::string ahead = "  ⚠ HORA EN EL FUTURO (¿reloj cambiado?)";
  // Written 2026-03-05 00:30:12.
  for (const Case& c : std::vector<Case>{
           {at(2026, 3, 6, 12, 50, 12), " (hace 36 h)  ⚠ MÁS DE 36 HORAS SIN COPIA", true},
           {at(2026, 3, 6, 12, 30, 12), " (hace 36 h)", false},  // exactly 36 hours
           {at(2026, 3, 6, 12, 30, 13), " (hace 36 h)  ⚠ MÁS DE 36 HORAS SIN COPIA", true},
           {at(2026, 3, 4, 19, 30, 12), " (hace -5 h)" + ahead, true},  // a clock set back
           {at(2026, 3, 5, 0, 20, 12), " (hace 0 h)", false},           // 10 minutes ahead: clocks differ
           {at(2026, 3, 5, 0, 20, 11), " (hace 0 h)" + ahead, true},
           {at(2026, 3, 5, 1, 0, 12), " (hace 0 h)", false},
       }) {
    // Even the earliest now, 4 March at 19:30:12, is later than the archive of 00:30 that day. The
    // archive line therefore stays as in kept, and only the age can raise the problem.
    StatusReport r = statusReport(clinic(), c.now);
    EXPECT_EQ(r.text, head + "Última copia: 05/03/2026 00:30" + c.age + " · correcta\n" + okLines + restored + kept +
                          (c.problem ? verdict : ""));
    EXPECT_EQ(r.problem, c.problem);
  }
  // A time that is missing or does not read is a problem of its own.
  for (const std::string& when : {std::string("anteayer"), std::string("")}) {
    StatusFacts f = clinic();
    f.status.At = when;
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 0));
    EXPECT_EQ(r.text, head + "Última copia: " + (when.empty() ? "(sin hora)" : when) +
                          "  ⚠ HORA NO VÁLIDA EN estado.json · correcta\n" + okLines + restored + kept + verdict);
    EXPECT_TRUE(r.problem);
  }
}

TEST(StatusReport, SuccessfulRunInDetail) {
  StatusFacts f = clinic();
  // Both facts are needed: the missing task is accepted because NoTask says that it was chosen.
  f.taskInstalled = false;
  f.config.NoTask = true;
  // A MB is 2^20 bytes: 1572864 bytes are 1.5 MB, and 314572 are just under 0.3 MB and round to
  // it. The 412.5 seconds appear as 412.
  f.status.RawBytes = 1572864;
  f.status.ZipBytes = 314572;
  f.status.Seconds = 412.5;
  f.status.Verified = false;  // not consulted
  f.status.Warning = "el disco de las copias está al 91% (aviso desde 80%)";
  // The name column is 14 characters wide and followed by a space. "Radiografías" has 12
  // characters but 13 bytes in UTF-8, so padding by bytes would shift its row one place to the
  // left. A longer name is kept whole and pushes its own row to the right.
  f.status.Databases = {{"GELITE", 1048576, 209715},
                        {"Radiografías", 524288000, 104857600},  // widths count characters
                        {"GELITE_HISTORICO_2019", 0, 0}};        // longer than its column
  // The 2 skipped files are not mentioned in the folder's line, which gives the 12 files and their
  // 3.0 MB.
  f.status.Folders = {{"C:\\Gesden\\Documentos", 12, 3145728, 2}};
  // The newest is exactly half of the one before it (2 × 314572 = 629144), so there is no warning
  // about a small copy. Together they are 944716 bytes, shown as 0.9 MB.
  f.copies = {copy(5, 0, 314572), copy(4, 0, 629144), copy(1, 23, 1000)};
  f.diskErr = {};
  // 52429 bytes are a hair over 0.05 MB, so the free space of 125.05 MB rounds up to 125.1. Used
  // are about 874.95 of 1000 MB, which gives 87 %: over the 80 of the configuration and under the
  // 90 tried at the end.
  f.diskTotal = 1000 * 1048576ull;
  f.diskFree = 125 * 1048576ull + 52429;
  StatusReport r = statusReport(f, at(2026, 3, 5, 9, 0));
  EXPECT_EQ(
      r.text,
      "Bases: GELITE, GDOC · usuario copia_arcadel\n"
      "Copias en: D:\\Copias · retención diarias:7,mensuales:6 · aviso de disco 80 %\n"
      "Tarea programada «Arcadel»: NO instalada (se configuró con --sin-tarea)\n"
      "Última copia: 05/03/2026 00:30 (hace 8 h) · correcta\n"
      "  .bak 1.5 MB → zip 0.3 MB · verificada · 412 s\n"
      "    GELITE         .bak     1.0 MB →     0.2 MB\n"
      "    Radiografías   .bak   500.0 MB →   100.0 MB\n"
      "    GELITE_HISTORICO_2019 .bak     0.0 MB →     0.0 MB\n"
      "    carpeta C:\\Gesden\\Documentos: 12 archivos, 3.0 MB\n"
      "  AVISO: el disco de las copias está al 91% (aviso desde 80%)\n"
      "Última prueba de restauración: 04/03/2026 02:41 · correcta (" +
          marchCopy(4) +
          ")\n"
          "Copias guardadas: 3 (0.9 MB en total), de 01/03/2026 a 05/03/2026 00:30\n"
          "Disco de las copias: 87% usado, 125.1 MB libres\n"
          "  AVISO: el disco de las copias está al 87% (aviso desde el 80%): libera espacio o cambia la retención\n" +
          verdict);
  EXPECT_TRUE(r.problem);  // the disk, as it is now; no task by choice and the run's warning are no problem
  // With the limit above the 87 % in use the report has no problem left, although the warning
  // stored by the run is still there.
  f.config.WarnPct = 90;
  r = statusReport(f, at(2026, 3, 5, 9, 0));
  EXPECT_FALSE(r.problem) << r.text;
}

// Without the task no backup runs again: a problem, unless setup was told to make none.
TEST(StatusReport, TheNightlyTask) {
  const std::string title = "Tarea programada «Arcadel»: ";
  struct Case {
    bool installed, noTask;
    std::string lines;
    bool problem;
  };
  // NoTask matters only while the task is missing. An installed task is reported as such whatever
  // the setting says, and its absence is a problem only where NoTask is false.
  for (const Case& c : std::vector<Case>{
           {true, false, title + "instalada (cada noche)\n", false},
           {true, true, title + "instalada (cada noche)\n", false},
           {false, false,
            title + "NO instalada\n  AVISO: sin ella no hay copia cada noche: abre otra vez el instalador.\n", true},
           {false, true, title + "NO instalada (se configuró con --sin-tarea)\n", false},
       }) {
    StatusFacts f = clinic();
    f.taskInstalled = c.installed;
    f.config.NoTask = c.noTask;
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
    // Takes head up to the task line, then the lines of the case.
    EXPECT_EQ(r.text, head.substr(0, head.find(title)) + c.lines +
                          "Última copia: 05/03/2026 00:30 (hace 9 h) · correcta\n" + okLines + restored + kept +
                          (c.problem ? verdict : ""))
        << c.installed << c.noTask;
    EXPECT_EQ(r.problem, c.problem) << c.installed << c.noTask;
  }
}

// Europe/Madrid, 25 October 2026: the clock shows 02:00-02:59 twice. A run at
// 02:50 summer time seen 20 minutes later, at 02:10 winter time, and a run at
// 02:10 winter time seen at 02:15: neither is in the future, both just made.
TEST(StatusReport, SummerTimeEndsAndTheLastRunIsNoFuture) {
  // The outcome depends on the rules of this zone, so it is set before any time of the test is
  // made or converted.
  ScopedTimeZone zone("Europe/Madrid");
  SKIP_UNLESS_MADRID_TIME();
  struct Case {
    std::string at, archive;
    int64_t now;
    std::string shown;
  };
  // 600 and 900 seconds after the clock goes back it shows 02:10 and 02:15. Compared by the clock
  // alone, the run of 02:50 would lie 40 minutes ahead of 02:10, well past the 10 minutes allowed,
  // and would be reported as in the future.
  for (const Case& c : std::vector<Case>{
           {"2026-10-25T02:50:12", "20261025-0250", madridFallBack2026 + 600, "25/10/2026 02:50"},
           {"2026-10-25T02:10:05", "20261025-0210", madridFallBack2026 + 900, "25/10/2026 02:10"},
       }) {
    StatusFacts f = clinic();
    f.status.At = c.at;
    LocalTime named;
    ASSERT_TRUE(archiveNameTime("arcadel-" + c.archive + ".zip", named));
    // The archive named in the repeated hour must count as the newest too, and not as dated after
    // now. Two archives of 2^20 bytes make the 2.0 MB.
    f.copies = {{"arcadel-" + c.archive + ".zip", named, 1048576}, copy(4, 0, 1048576)};
    StatusReport r = statusReport(f, localTimeAt(c.now));
    EXPECT_EQ(r.text, head + "Última copia: " + c.shown + " (hace 0 h) · correcta\n" + okLines + restored +
                          "Copias guardadas: 2 (2.0 MB en total), de 04/03/2026 a " + formatDayMinute(named) + "\n");
    EXPECT_FALSE(r.problem);
  }
}

TEST(StatusReport, UnfinishedFailedAndMissingRuns) {
  LocalTime now = at(2026, 3, 5, 2, 30, 12);
  // This line comes from the list of archives and not from the status record, so it can still be
  // given when the record is of a failed run or cannot be read.
  const std::string good = "  Última copia buena: 04/03/2026 00:30 (" + marchCopy(4) + ")\n";

  StatusFacts f = clinic();
  // Drops what the good run left, so that just the start time and the state remain, as in the
  // record that a run writes when it begins. From that record alone a run still going cannot be
  // told from one cut short, so the text names both.
  f.status = Status();
  f.status.At = "2026-03-05T00:30:12";
  f.status.Status = "en_curso";
  StatusReport r = statusReport(f, now);
  EXPECT_EQ(r.text, head +
                        "⚠ COPIA INTERRUMPIDA o en marcha: empezó el 05/03/2026 00:30 (hace 2 h) y no terminó.\n"
                        "Última copia: 05/03/2026 00:30 (hace 2 h) · en marcha o interrumpida\n" +
                        good + restored + kept + verdict);
  EXPECT_TRUE(r.problem);

  // The steps of this test build on one another: f keeps the time of the interrupted run and now
  // also gets an error and a warning.
  f.status.Status = "error";
  f.status.Error = "no se puede conectar con SQL Server (sin_conexion): <x>";
  f.status.Warning = "la copia anterior (2026-03-04T00:30:00) se interrumpió";
  f.status.RawBytes = 5;  // sizes of a failed run are not shown
  r = statusReport(f, now);
  EXPECT_EQ(r.text, head +
                        "Última copia: 05/03/2026 00:30 (hace 2 h) · falló\n"
                        "  Para tu técnico: no se puede conectar con SQL Server (sin_conexion): <x>\n" +
                        good + "  AVISO: la copia anterior (2026-03-04T00:30:00) se interrumpió\n" + restored + kept +
                        verdict);
  EXPECT_TRUE(r.problem);

  // f.status still holds the failed run, but with statusErr set none of it may show. A file that
  // is not there means that no run has been made, and then the line on the last good copy is left
  // out as well.
  f.statusErr = notThere();
  r = statusReport(f, now);
  EXPECT_EQ(r.text, head + "Última copia: ninguna todavía\n" + restored + kept + verdict);
  EXPECT_TRUE(r.problem);

  // A damaged record is no "first run": it says so, and where the last good copy is.
  f.statusErr = newError("[json.exception.parse_error.101] parse error");
  r = statusReport(f, now);
  EXPECT_EQ(r.text, head + "Última copia: estado.json dañado ([json.exception.parse_error.101] parse error)\n" + good +
                        restored + kept + verdict);
  EXPECT_TRUE(r.problem);
}

TEST(StatusReport, LastGoodCopyWhenTheRunFailed) {
  struct Case {
    Err err;
    std::vector<copyFile> copies;
    std::string line;
  };
  // A folder that does not exist holds no copy, so the answer is "none". After any other error it
  // is not known what the folder holds, and saying "none" would be a false alarm. An archive dated
  // after now is passed over, even when it is the only one.
  for (const Case& c : std::vector<Case>{
           // The newest archive that is not dated after now.
           {{},
            {copy(6, 0, 10), copy(5, 0, 10), copy(4, 0, 10)},
            "  Última copia buena: 05/03/2026 00:30 (" + marchCopy(5) + ")\n"},
           {{}, {copy(6, 0, 10)}, "  Última copia buena: ninguna en la carpeta de las copias\n"},
           {{}, {}, "  Última copia buena: ninguna en la carpeta de las copias\n"},
           {notThere(), {}, "  Última copia buena: ninguna en la carpeta de las copias\n"},
           {osError("open D:\\Copias: access denied", 5),
            {},
            "  Última copia buena: no se sabe (no se pudo leer la carpeta de las copias)\n"},
       }) {
    StatusFacts f = clinic();
    f.status.Status = "error";
    f.status.Error = "BACKUP GELITE (sql_3013): x";
    f.copiesErr = c.err;
    f.copies = c.copies;
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
    // Compares only the beginning, because the lines on the kept archives that follow differ from
    // case to case.
    EXPECT_TRUE(startsWith(r.text, head +
                                       "Última copia: 05/03/2026 00:30 (hace 9 h) · falló\n"
                                       "  Para tu técnico: BACKUP GELITE (sql_3013): x\n" +
                                       c.line + restored))
        << r.text;
    EXPECT_TRUE(r.problem);
  }
  // After a run that went well the line on the last good copy would add nothing, so it must not
  // appear.
  StatusReport ok = statusReport(clinic(), at(2026, 3, 5, 9, 30, 12));
  EXPECT_FALSE(contains(ok.text, "copia buena")) << ok.text;
}

TEST(StatusReport, WhatCountsAsAProblem) {
  struct Case {
    std::string what;
    std::function<void(StatusFacts&)> change;
    std::string line;  // the line that says what
    bool problem;
  };
  // Stands for a file or folder that exists but cannot be read, which the report words differently
  // from one that is missing and from one that is damaged.
  const Err refused = osError("open: access denied", 5);
  // With a total of 1000 bytes the free bytes are tenths of a percent: 200 free is 80.0 % used.
  // The cases that call this capture it by reference, which holds because they are run inside this
  // same test.
  auto disk = [](StatusFacts& f, uint64_t freeBytes) {
    f.diskErr = {};
    f.diskTotal = 1000;
    f.diskFree = freeBytes;
  };
  // Now is 09:30:12, so a run at 09:40:12 is just within the 10 minutes allowed and one at
  // 09:40:13 is not. The disk is judged before rounding: 201 of 1000 free is 79.9 % used, which
  // prints as 80 % but is no problem. A limit of 0 stands for 80, which 85 % passes. Having had no
  // restore test yet is no problem, whereas a failed test or a record that cannot be read is one.
  for (const Case& c : std::vector<Case>{
           {"nothing wrong", [](StatusFacts&) {}, kept, false},
           {"destination missing", [](StatusFacts& f) { f.copiesErr = notThere(), f.copies.clear(); },
            "Copias guardadas: ninguna (la carpeta de las copias no existe)\n", true},
           {"destination unreadable", [&](StatusFacts& f) { f.copiesErr = refused, f.copies.clear(); },
            "Copias guardadas: no se pudo leer la carpeta de las copias (open: access denied)\n", true},
           {"destination empty", [](StatusFacts& f) { f.copies.clear(); }, "Copias guardadas: ninguna\n", true},
           {"no status time", [](StatusFacts& f) { f.status.At.clear(); },
            "Última copia: (sin hora)  ⚠ HORA NO VÁLIDA EN estado.json · correcta\n", true},
           {"status time unreadable", [](StatusFacts& f) { f.status.At = "2026-03-05 00:30:12"; },
            "Última copia: 2026-03-05 00:30:12  ⚠ HORA NO VÁLIDA EN estado.json · correcta\n", true},
           {"status time 10 minutes ahead", [](StatusFacts& f) { f.status.At = "2026-03-05T09:40:12"; },
            "Última copia: 05/03/2026 09:40 (hace 0 h) · correcta\n", false},
           {"status time more than 10 minutes ahead", [](StatusFacts& f) { f.status.At = "2026-03-05T09:40:13"; },
            "Última copia: 05/03/2026 09:40 (hace 0 h)  ⚠ HORA EN EL FUTURO (¿reloj cambiado?) · correcta\n", true},
           {"estado.json damaged", [](StatusFacts& f) { f.statusErr = newError("falta algo"); },
            "Última copia: estado.json dañado (falta algo)\n", true},
           {"estado.json unreadable", [&](StatusFacts& f) { f.statusErr = refused; },
            "Última copia: no se pudo leer estado.json (open: access denied)\n", true},
           {"disk at the threshold", [&](StatusFacts& f) { disk(f, 200); },
            "Disco de las copias: 80% usado, 0.0 MB libres\n  AVISO: el disco de las copias está al 80% (aviso desde "
            "el 80%): libera espacio o cambia la retención\n",
            true},
           {"disk below the threshold", [&](StatusFacts& f) { disk(f, 201); },
            "Disco de las copias: 80% usado, 0.0 MB libres\n", false},
           {"threshold unset: 80", [&](StatusFacts& f) { f.config.WarnPct = 0, disk(f, 150); }, "aviso de disco 80 %\n",
            true},
           {"restore test failed", [](StatusFacts& f) { f.restore.Ok = false; },
            "Última prueba de restauración: 04/03/2026 02:41 · FALLÓ (" + marchCopy(4) + ")\n", true},
           {"a restore test that never reached the archive",
            [](StatusFacts& f) {
              f.restore.Ok = false;
              // Tells a test that could not be made from one that the archive failed. In the case
              // before, Judged stays true and the same Ok counts as a problem; here the reason is
              // shown and the flag stays off.
              f.restore.Judged = false;
              f.restore.Reason = "sin conexión con SQL Server como administrador";
            },
            "Última prueba de restauración: 04/03/2026 02:41 · no se pudo hacer (sin conexión con SQL Server como "
            "administrador)\n",
            false},
           {"databases the copies leave out", [](StatusFacts& f) { f.status.Unprotected = {"GIMAGEN"}; }, "", true},
           {"no restore test yet", [](StatusFacts& f) { f.restoreErr = notThere(); },
            "Última prueba de restauración: ninguna todavía\n", false},
           {"prueba.json damaged", [](StatusFacts& f) { f.restoreErr = newError("falta \"ok\""); },
            "Última prueba de restauración: prueba.json dañado (falta \"ok\")\n", true},
           {"prueba.json unreadable", [&](StatusFacts& f) { f.restoreErr = refused; },
            "Última prueba de restauración: no se pudo leer prueba.json (open: access denied)\n", true},
           {"prueba.json time without offset", [](StatusFacts& f) { f.restore.At = "2026-03-04T02:41:09"; },
            "Última prueba de restauración: prueba.json dañado (hora no válida: \"2026-03-04T02:41:09\")\n", true},
           {"Express near its limit",
            [](StatusFacts& f) {
              f.status.SqlExpress = true;
              // 9234000000 bytes are 8.6 GB of 2^30 bytes, about 86 % of the 10 GB that the
              // warning names.
              f.status.Databases = {{"GELITE", 9234000000, 1}};
              // The report prints the stored text as it is. A stored warning is not in itself a
              // problem, as SuccessfulRunInDetail shows with its disk warning.
              f.status.Warning = expressWarning("GELITE", 9234000000, usualExpressLimitBytes);
            },
            "  AVISO: GELITE ocupa 8.6 GB de los 10 GB que admite SQL Server Express: avisa a tu técnico.\n", true},
           {"Express at 80 %",
            [](StatusFacts& f) {
              f.status.SqlExpress = true;
              // Exactly 8 × 2^30 bytes, four fifths of 10 × 2^30. Reaching 80 % is not yet a
              // problem, unlike the larger size in the case above.
              f.status.Databases = {{"GELITE", 8589934592, 1}};
            },
            "    GELITE         .bak  8192.0 MB →     0.0 MB\n", false},
           {"a big database, not on Express",
            [](StatusFacts& f) {
              // The same size as in the first Express case, but without SqlExpress there is no
              // limit to come near.
              f.status.Databases = {{"GELITE", 9234000000, 1}};
            },
            "    GELITE         .bak  8806.2 MB →     0.0 MB\n", false},
       }) {
    // A new set of facts for each case, so that no change reaches the next one.
    StatusFacts f = clinic();
    c.change(f);
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
    EXPECT_TRUE(contains(r.text, c.line)) << c.what << ":\n" << r.text;
    EXPECT_EQ(r.problem, c.problem) << c.what;
    // The flag and the closing line must agree in both directions: no closing line without a
    // problem, and no problem without it.
    EXPECT_EQ(endsWith(r.text, verdict), c.problem) << c.what;
  }
}

TEST(StatusReport, KeptArchives) {
  struct Case {
    std::vector<copyFile> copies;
    std::string lines;
    bool problem;
  };
  const std::string smaller = "  AVISO: la última copia mide menos de la mitad que la anterior. Avisa a tu técnico.\n";
  // The newest archive is compared with half of the one before it in whole bytes: against 1000 the
  // limit is 500, so 499 warns, and 1001 gives 500 as well. Archives dated after now still count
  // in the number and the total, but not in the dates or the comparison. Otherwise the 10 bytes of
  // 6 March would pass for a shrunken newest copy beside the 600 of 5 March. Alone they do not
  // raise a problem, unless no archive from before now is left.
  for (const Case& c : std::vector<Case>{
           {{copy(5, 0, 499), copy(4, 0, 1000)},
            "Copias guardadas: 2 (0.0 MB en total), de 04/03/2026 a 05/03/2026 00:30\n" + smaller,
            true},
           {{copy(5, 0, 500), copy(4, 0, 1000)},
            "Copias guardadas: 2 (0.0 MB en total), de 04/03/2026 a 05/03/2026 00:30\n",
            false},
           {{copy(5, 0, 500), copy(4, 0, 1001)},  // half rounded down: 500 is not less
            "Copias guardadas: 2 (0.0 MB en total), de 04/03/2026 a 05/03/2026 00:30\n",
            false},
           // Only the one just before the newest counts.
           {{copy(5, 0, 600), copy(4, 0, 1000), copy(3, 0, 1 << 30)},
            "Copias guardadas: 3 (1024.0 MB en total), de 03/03/2026 a 05/03/2026 00:30\n",
            false},
           {{copy(5, 5, 7340032)}, "Copias guardadas: 1 (7.0 MB en total), de 05/03/2026 a 05/03/2026 05:30\n", false},
           // Archives named after now are not the newest, nor the one before it.
           {{copy(6, 0, 10), copy(5, 0, 499), copy(4, 0, 1000)},
            "Copias guardadas: 3 (0.0 MB en total), de 04/03/2026 a 05/03/2026 00:30\n"
            "  AVISO: 1 copia tiene fecha posterior a ahora (¿reloj adelantado?): " +
                marchCopy(6) + "\n" + smaller,
            true},
           {{copy(7, 0, 5000), copy(6, 0, 10), copy(5, 0, 600), copy(4, 0, 1000)},
            "Copias guardadas: 4 (0.0 MB en total), de 04/03/2026 a 05/03/2026 00:30\n"
            "  AVISO: 2 copias tienen fecha posterior a ahora (¿reloj adelantado?): " +
                marchCopy(7) + ", " + marchCopy(6) + "\n",
            false},
           {{copy(6, 0, 10)},
            "Copias guardadas: 1 (0.0 MB en total), todas con fecha posterior a ahora\n"
            "  AVISO: 1 copia tiene fecha posterior a ahora (¿reloj adelantado?): " +
                marchCopy(6) + "\n",
            true},
           // The minute of now is not after it.
           {{copy(5, 9, 1000), copy(4, 0, 1000)},
            "Copias guardadas: 2 (0.0 MB en total), de 04/03/2026 a 05/03/2026 09:30\n",
            false},
           {{}, "Copias guardadas: ninguna\n", true},
       }) {
    StatusFacts f = clinic();
    f.copies = c.copies;
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
    EXPECT_EQ(r.text, head + "Última copia: 05/03/2026 00:30 (hace 9 h) · correcta\n" + okLines + restored + c.lines +
                          (c.problem ? verdict : ""));
    EXPECT_EQ(r.problem, c.problem);
  }
}

TEST(StatusReport, DiskLine) {
  struct Case {
    Err err;
    uint64_t total, free;
    std::string lines;
  };
  // Percentages that end in a half go to the even number: 199 of 200 is 99.5 and prints as 100, 5
  // of 1000 is 0.5 and prints as 0, and 5 of 8 TB is 62.5 and prints as 62. A total of zero gives
  // no line, since no share can be worked out, and neither does an error, even with sizes filled
  // in.
  for (const Case& c : std::vector<Case>{
           {{},
            200,
            1,
            "Disco de las copias: 100% usado, 0.0 MB libres\n"
            "  AVISO: el disco de las copias está al 100% (aviso desde el 80%): libera espacio o cambia la "
            "retención\n"},
           {{}, 1000, 995, "Disco de las copias: 0% usado, 0.0 MB libres\n"},
           {{}, 8ull << 40, 3ull << 40, "Disco de las copias: 62% usado, 3072.0 GB libres\n"},
           {{}, 0, 0, ""},
           {newError("statvfs: no such file or directory"), 100, 50, ""},
       }) {
    StatusFacts f = clinic();
    f.diskErr = c.err;
    f.diskTotal = c.total;
    f.diskFree = c.free;
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
    // The expected text decides what else is expected: a case with a warning must also have the
    // flag and the closing line.
    bool warned = contains(c.lines, "AVISO");
    EXPECT_EQ(r.text, head + "Última copia: 05/03/2026 00:30 (hace 9 h) · correcta\n" + okLines + restored + kept +
                          c.lines + (warned ? verdict : ""));
    EXPECT_EQ(r.problem, warned);
  }
}

// The last recovery and what recoveries saved first. One that did not end
// well stays a problem until a nightly run has started since.
TEST(StatusReport, LastRecoveryAndTheSafetyCopies) {
  // The other records are copies of this one with a different result, so all share the start at
  // 10:12:40 on 4 March and the archive of 3 March. The file lies on another drive, but the report
  // shows just its name.
  RecoveryRecord done;
  done.At = "2026-03-04T10:12:40";
  done.File = joinPath("E:\\USB", marchCopy(3));
  done.ArchiveTime = "2026-03-03T00:30:00";
  done.Result = recoveryDone;
  done.Databases = {{"GELITE", databaseRecovered}, {"GDOC", databaseRecovered}};
  RecoveryRecord unfinished = done;
  unfinished.Result = recoveryUnfinished;
  // One database in each state. The recovered one is not listed, the one left half-way is marked
  // (a medias), and the untouched one is named without a mark.
  unfinished.Databases = {{"GELITE", databaseRecovered}, {"GDOC", databasePartWay}, {"GRADIO", databaseUnchanged}};
  RecoveryRecord checks = done;
  checks.Result = recoveryChecksFailed;
  RecoveryRecord nothing = done;
  // A recovery that changed nothing left the databases as they were, so it gives no warning and no
  // list, even without a nightly run since.
  nothing.Result = recoveryNothingChanged;
  nothing.Databases = {{"GELITE", databaseUnchanged}};
  const std::string from = "  de la copia " + marchCopy(3) + " (del 03/03/2026 00:30)\n";
  const std::string warn =
      "  AVISO: la recuperación no terminó bien y no ha habido ninguna copia desde\n  entonces: avisa a tu técnico.\n";
  struct Case {
    RecoveryRecord record;
    std::string statusAt;  // the nightly run's start
    std::string lines;
    bool problem;
  };
  // The recovery began on 4 March at 10:12:40. The run of 00:30:12 that day came before it and
  // proves nothing, so the warning stands; the run of 5 March came after and clears it. The lines
  // on what was not recovered stay in both cases.
  for (const Case& c : std::vector<Case>{
           {done, "2026-03-05T00:30:12", "Última recuperación: 04/03/2026 10:12 · correcta\n" + from, false},
           {unfinished, "2026-03-04T00:30:12",
            "Última recuperación: 04/03/2026 10:12 · NO TERMINADA\n" + from +
                "  sin recuperar: GDOC (a medias), GRADIO\n" + warn,
            true},
           // A nightly run since then speaks for the databases.
           {unfinished, "2026-03-05T00:30:12",
            "Última recuperación: 04/03/2026 10:12 · NO TERMINADA\n" + from +
                "  sin recuperar: GDOC (a medias), GRADIO\n",
            false},
           {checks, "2026-03-04T00:30:12",
            "Última recuperación: 04/03/2026 10:12 · hecha, con ERRORES en las comprobaciones\n" + from + warn, true},
           {nothing, "2026-03-04T00:30:12",
            "Última recuperación: 04/03/2026 10:12 · no se hizo (no se cambió nada)\n" + from, false},
       }) {
    StatusFacts f = clinic();
    // The earlier of the two starts is 33 hours before now, within the 36 allowed. A problem in
    // these cases therefore comes from the recovery and not from the age of the run.
    f.status.At = c.statusAt;
    f.recoveryRecorded = true;
    f.recovery = c.record;
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
    EXPECT_TRUE(contains(r.text, kept + c.lines)) << r.text;
    EXPECT_EQ(r.problem, c.problem) << r.text;
  }

  // None recorded: nothing to say. A file that gives no record is a problem.
  StatusFacts f = clinic();
  StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
  EXPECT_FALSE(contains(r.text, "recuperación")) << r.text;
  // recoveryRecorded has not been set here, so the error alone must bring up the line and the
  // flag.
  f.recoveryErr = newError("invalid character 'x' looking for beginning of value");
  r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
  EXPECT_TRUE(contains(r.text, "Última recuperación: recuperacion.json dañado (invalid character")) << r.text;
  EXPECT_TRUE(r.problem);

  // The safety archives: how many, how much, the newest.
  f = clinic();
  LocalTime minute = at(2026, 3, 4, 10, 10);
  // Two archives of the same minute, told apart by the number given to safetyArchiveName. 3 × 2^20
  // and 2^19 bytes make 3.5 MB. They have a line of their own and do not add to the count in kept.
  f.safetyCopies = {{safetyArchiveName(minute, 2), minute, 3 << 20}, {safetyArchiveName(minute), minute, 1 << 19}};
  r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
  EXPECT_TRUE(contains(r.text, kept + "Copias de antes de recuperar: 2 (3.5 MB), la última del 04/03/2026 10:10\n"))
      << r.text;
  EXPECT_FALSE(r.problem);
}

// The second folder: when it last received a verified copy, and a problem
// after the configured days without one (counted from when it was chosen
// while it has had none).
TEST(StatusReport, TheSecondFolder) {
  struct Case {
    std::string last, since;
    // Zero means the usual limit, which the cases below show to be 7 days.
    int64_t maxDays;
    bool connected;
    std::string lines;
    bool problem;
  };
  const std::string title = "Segunda copia en: E:\\Copias\n";
  const std::string away = "  (el disco de la segunda copia no está conectado ahora)\n";
  const std::string late =
      "  AVISO: la segunda copia lleva %d días sin recibir ninguna copia comprobada:\n"
      "  conecta el disco USB de las copias.\n";
  // Now is 5 March at 09:00. A copy from 26 February at 09:00 is exactly 7 days old and still in
  // time; one minute older is late, though both show as 7 days, and a limit of 14 accepts it.
  // Without any copy the days run from the choice of the folder: 20 February at 10:00 gives 12
  // full days. The last case has a copy older than that choice, so it counts as none, but the
  // choice itself is only 3 days old.
  for (const Case& c : std::vector<Case>{
           {"2026-03-04T00:31:00", "2026-02-01T10:00:00", 0, true,
            "  Última copia comprobada allí: 04/03/2026 00:31 (hace 32 h)\n", false},
           {"2026-02-26T09:00:00", "2026-02-01T10:00:00", 0, false,
            "  Última copia comprobada allí: 26/02/2026 09:00 (hace 7 días)\n" + away, false},
           {"2026-02-26T08:59:00", "2026-02-01T10:00:00", 0, false,
            "  Última copia comprobada allí: 26/02/2026 08:59 (hace 7 días)\n" + format(late, int64_t(7)) + away, true},
           {"2026-02-26T08:59:00", "2026-02-01T10:00:00", 14, false,
            "  Última copia comprobada allí: 26/02/2026 08:59 (hace 7 días)\n" + away, false},
           {"", "2026-03-01T10:00:00", 0, false, "  Última copia comprobada allí: ninguna todavía\n" + away, false},
           {"", "2026-02-20T10:00:00", 0, false,
            "  Última copia comprobada allí: ninguna todavía\n" + format(late, int64_t(12)) + away, true},
           // A copy to the folder chosen before is no copy to this one.
           {"2026-02-28T00:31:00", "2026-03-01T10:00:00", 0, true, "  Última copia comprobada allí: ninguna todavía\n",
            false},
       }) {
    StatusFacts f = clinic();
    f.config.SecondDest = "E:\\Copias";
    f.config.SecondSince = c.since;
    f.config.SecondMaxDays = c.maxDays;
    f.status.SecondLast = c.last;
    // The drive being away adds a line but is no problem in itself, since a USB disk may be
    // unplugged between copies.
    if (!c.connected) f.secondErr = notThere();
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 0));
    EXPECT_EQ(r.text, head + "Última copia: 05/03/2026 00:30 (hace 8 h) · correcta\n" + okLines + restored + kept +
                          title + c.lines + (c.problem ? verdict : ""))
        << c.last;
    EXPECT_EQ(r.problem, c.problem) << c.last;
    // A result of 0 means that the verdict begins with this text; without a problem it must not
    // appear at all.
    EXPECT_EQ(r.verdict.find("HAY UN PROBLEMA: la segunda copia lleva"), c.problem ? 0 : std::string::npos)
        << r.verdict;
  }
  // A share is not plugged in.
  StatusFacts f = clinic();
  // A path that begins with two backslashes is a network share, so the advice differs from the one
  // for a USB disk. The folder was chosen on 1 February and has had no copy, so it is long overdue
  // and the advice appears.
  f.config.SecondDest = "\\\\nas\\copias";
  f.config.SecondSince = "2026-02-01T10:00:00";
  StatusReport r = statusReport(f, at(2026, 3, 5, 9, 0));
  EXPECT_NE(r.text.find("comprueba que la carpeta de red está disponible."), std::string::npos) << r.text;
}

// What the destination takes in Google Drive: the folder and the trash of the
// last 30 days, from the ledger; past the threshold, a problem.
TEST(StatusReport, TheCloudFootprint) {
  const int64_t GiB = int64_t(1) << 30;
  StatusFacts f = clinic();
  // Without a ledger nothing is known of what was deleted, so the report says nothing about Google
  // Drive.
  f.haveLedger = false;
  EXPECT_EQ(statusReport(f, at(2026, 3, 5, 9, 0)).text.find("Google Drive"), std::string::npos);
  f.haveLedger = true;
  // The second file is no archive but takes up space all the same. Its 1 MB does not show in 6.0
  // GB, yet it matters further down.
  f.files = {{marchCopy(4), 6 * GiB, 0}, {"notas.txt", 1048576, 0}};
  f.ledger.Dir = f.config.Dest;
  // The first two entries were deleted within the last 30 days and make 8 GB of trash. The third
  // went on 3 February at 00:31, a little over 30 days before now, and must not be counted.
  f.ledger.Deleted = {{marchCopy(1), 4 * GiB, "2026-03-04T00:31:00"},
                      {marchCopy(2), 4 * GiB, "2026-03-05T00:31:00"},
                      {"arcadel-20260201-0030.zip", 5 * GiB, "2026-02-03T00:31:00"}};  // out of the trash
  // Every file of the folder counts, the program's or not.
  f.ledger.Archives = {{marchCopy(4), 6 * GiB, 0, std::string(64, 'a'), "2026-03-04T00:31:00", "", "", "", {}}};
  f.ledger.Noted = {"notas.txt"};
  StatusReport r = statusReport(f, at(2026, 3, 5, 9, 0));
  EXPECT_NE(r.text.find("Google Drive (previsto): 14.0 GB = carpeta 6.0 GB + papelera 8.0 GB\n"), std::string::npos)
      << r.text;
  EXPECT_EQ(r.text.find("AVISO: las copias ocupan"), std::string::npos) << r.text;
  EXPECT_FALSE(r.problem) << r.text;
  // Now 6 + 5 + 4 = 15 GB, and the 1 MB of notas.txt takes the sum just past the usual limit of
  // 15, although it still prints as 15.0.
  f.ledger.Deleted[0].Size = 5 * GiB;
  r = statusReport(f, at(2026, 3, 5, 9, 0));
  EXPECT_NE(r.text.find("Google Drive (previsto): 15.0 GB = carpeta 6.0 GB + papelera 9.0 GB\n"
                        "  AVISO: las copias ocupan unos 15.0 GB en Google Drive, más de los 15 GB del\n"
                        "  aviso. Cuando la cuenta se llena, Drive deja de subirlas sin avisar: amplía el\n"),
            std::string::npos)
      << r.text;
  EXPECT_TRUE(r.problem);
  EXPECT_EQ(r.verdict,
            "HAY UN PROBLEMA: las copias ocupan en Google Drive más de lo previsto y pueden dejar de "
            "subirse. Avisa a tu técnico.\n");
  // The limit can be set in the configuration; with 20 the same 15 GB are no problem.
  f.config.CloudWarnGB = 20;
  EXPECT_FALSE(statusReport(f, at(2026, 3, 5, 9, 0)).problem);
}

// The first line tells a receptionist at a glance whether all is well, and
// otherwise each problem with what to do next.
TEST(StatusReport, TheFirstLineSaysWhatToDo) {
  struct Case {
    std::string what;
    std::function<void(StatusFacts&)> change;
    std::string verdict;
  };
  // This promise holds only if the task will run again. The case that failed with no task must
  // leave it out and send the reader straight to the technician.
  const std::string again = " No hagas nada: se repetirá esta noche; si vuelve a fallar, avisa a tu técnico.";
  // The run of 00:30 today is "tonight's"; one from the afternoon before is given with its date.
  // An error marked sin_conexion is put in plain words, and other technical texts stay out of this
  // line. When there has been no run and there is no task either, one problem is named, the
  // missing task, because it has to be solved first. With two problems the line becomes a heading
  // with the count, and each gets its own line and advice.
  for (const Case& c : std::vector<Case>{
           {"all well tonight", [](StatusFacts&) {}, "Todo bien: la copia de esta noche está hecha y comprobada.\n"},
           {"all well, a copy made by day", [](StatusFacts& f) { f.status.At = "2026-03-04T14:10:00"; },
            "Todo bien: la última copia, del 04/03/2026 14:10, está hecha y comprobada.\n"},
           {"failed, the server down",
            [](StatusFacts& f) {
              f.status.Status = "error";
              f.status.Error = "no se puede conectar con SQL Server (sin_conexion): mssql: Unable to connect";
            },
            "HAY UN PROBLEMA: la copia del 05/03/2026 a las 00:30 falló porque SQL Server no respondía." + again +
                "\n"},
           {"failed, no task to try again",
            [](StatusFacts& f) {
              f.status.Status = "error";
              f.status.Error = "BACKUP GELITE (sql_3013): x";
              f.taskInstalled = false;
              f.config.NoTask = true;
            },
            "HAY UN PROBLEMA: la copia del 05/03/2026 a las 00:30 falló. Avisa a tu técnico.\n"},
           {"interrupted",
            [](StatusFacts& f) {
              // Clears the good run, so that the record holds only a start time and the state of a
              // run that has not ended.
              f.status = Status();
              f.status.At = "2026-03-05T00:30:12";
              f.status.Status = "en_curso";
            },
            "HAY UN PROBLEMA: la copia del 05/03/2026 a las 00:30 no ha terminado: sigue en marcha o se cortó (¿se "
            "apagó el ordenador?)." +
                again + "\n"},
           {"no run yet", [](StatusFacts& f) { f.statusErr = notThere(), f.copies.clear(); },
            "HAY UN PROBLEMA: todavía no se ha hecho ninguna copia. No hagas nada: la primera se hará esta noche.\n"},
           {"no run yet and no task",
            [](StatusFacts& f) { f.statusErr = notThere(), f.copies.clear(), f.taskInstalled = false; },
            "HAY UN PROBLEMA: la copia de cada noche no está programada. Abre otra vez el instalador.\n"},
           {"three days without a run", [](StatusFacts& f) { f.status.At = "2026-03-02T00:30:12"; },
            "HAY UN PROBLEMA: hace más de 36 horas que no se hace ninguna copia. Deja el ordenador encendido por la "
            "noche con la sesión abierta; si mañana sigue igual, avisa a tu técnico.\n"},
           {"two at once: the task and the disk",
            [](StatusFacts& f) {
              f.taskInstalled = false;
              f.diskErr = {};
              // 5 of 100 bytes free is 95 % used, over the limit of 80.
              f.diskTotal = 100;
              f.diskFree = 5;
            },
            "HAY 2 PROBLEMAS:\n"
            "  · la copia de cada noche no está programada. Abre otra vez el instalador.\n"
            "  · el disco de las copias está casi lleno (95 % usado). Avisa a tu técnico para que haga sitio.\n"},
           {"a database left out", [](StatusFacts& f) { f.status.Unprotected = {"GIMAGEN"}; },
            "HAY UN PROBLEMA: GIMAGEN no entra en las copias. Abre otra vez el instalador para añadirla.\n"},
       }) {
    StatusFacts f = clinic();
    c.change(f);
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
    // The expected flag is read from the expected text, so a verdict that reports a problem
    // without the flag, or the other way round, fails here.
    EXPECT_EQ(r.problem, !startsWith(c.verdict, "Todo bien")) << c.what;
    // The body keeps its own closing line for a problem.
    EXPECT_EQ(endsWith(r.text, verdict), r.problem) << c.what;
  }
}

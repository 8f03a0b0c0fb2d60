#include <chrono>
#include <thread>

#include "backup_command.h"

#include "backup.h"
#include "archive_check.h"
#include "commands.h"
#include "fs.h"
#include "options.h"
#include "runlock.h"
#include "runlog.h"
#include "second_copy.h"
#include "state.h"
#include "text.h"
#include "warnings.h"

namespace arcadel {

namespace {

// A restore test ends by itself within minutes: a nightly run that meets one
// waits for it instead of being lost. The task stops a run after two hours.
constexpr auto restoreTestWait = std::chrono::hours(1);
constexpr auto lockPoll = std::chrono::seconds(2);

// The holder recorded in the lock file; a holder that has just taken the lock
// may not have written its name yet.
std::string lockHolder() {
  std::string holder;
  for (int i = 0; i < 5 && (holder = runLockHolder(runLockPath())).empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return holder;
}

Err takeRunLock(RunLock& lock, bool& busy) {
  Err e = acquireRunLock(runLockPath(), lock, busy);
  if (!busy || lockHolder() != lockHeldByRestoreTest) return e;
  logf("  hay una prueba de restauración en marcha: la copia espera a que termine (como mucho una hora)");
  auto until = std::chrono::steady_clock::now() + restoreTestWait;
  while (busy && lockHolder() == lockHeldByRestoreTest && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(lockPoll);
    e = acquireRunLock(runLockPath(), lock, busy);
  }
  if (!busy) logf("  la prueba de restauración ha terminado: empieza la copia");
  return e;
}

// What one nightly run works with, step by step.
struct NightlyRun {
  Err logErr;
  Config cfg;
  RunLock lock;
  std::string interrupted;  // the start of a run that never ended, if any
  bool havePrevious = false;
  Status previous;  // the record of the run before, when it could be read
  NightlyResult result;

  bool stop(int code, const std::string& why) {
    logf("%s", why);
    result.exitCode = code;
    result.failure = why;
    return false;
  }
};

bool loadConfiguration(NightlyRun& r) {
  if (Err e = loadConfig(r.cfg)) return r.stop(2, e.text());
  return true;
}

// Two runs at once would write the same staging files and archive name.
bool lockTheRun(NightlyRun& r) {
  bool busy = false;
  Err lockErr = takeRunLock(r.lock, busy);
  r.result.busy = busy;
  if (busy && runLockHolder(runLockPath()) == lockHeldByRestoreTest)
    return r.stop(1,
                  "COPIA FALLIDA: la prueba de restauración sigue en marcha después de una hora; esta copia no se "
                  "hace");
  if (busy && runLockHolder(runLockPath()) == lockHeldByRecovery)
    return r.stop(1,
                  "COPIA FALLIDA: hay una recuperación de Gesden en marcha en este ordenador; esta copia no se hace");
  if (busy)
    return r.stop(1, "COPIA FALLIDA: ya hay otra copia en marcha en este ordenador; esta no se hace (la otra sigue)");
  if (lockErr) {
    logf("  AVISO: no se pudo proteger la copia contra otra simultánea: %v", lockErr);
  } else if (Err e = markRunLockHolder(r.lock, lockHeldByBackup)) {
    // Only a record for a run that finds the lock taken: the backup goes on without it.
    logf("  AVISO: no se pudo anotar la copia en %s: %v", runLockPath(), e);
  }
  return true;
}

// The marker that tells monitoring a run is going; one left by a run that
// never ended is named first.
void markTheStart(NightlyRun& r) {
  r.havePrevious = !readStatus(r.previous);
  if (r.havePrevious && r.previous.Status == "en_curso") {
    r.interrupted = r.previous.At;
    logf("COPIA FALLIDA: la copia empezada el %s se interrumpió sin terminar (programa cerrado desde fuera)",
         r.interrupted);
  }
  Status marker;
  marker.At = formatStatusTime(now());
  marker.Status = "en_curso";
  if (Err e = saveJSON(statusPath(), marker)) logf("AVISO: no se pudo escribir %s: %v", statusPath(), e);
  logf("copia empezada: %s", join(r.cfg.Databases, ", "));
}

// The run's record to estado.json and a summary line to the log. A good
// backup whose status or log could not be written still ends with 1.
void recordTheRun(NightlyRun& r, Status st) {
  if (!r.interrupted.empty()) appendWarning(st, "la copia anterior (" + r.interrupted + ") se interrumpió");
  if (r.logErr) appendWarning(st, format("no se pudo escribir el registro %s: %v", logPath(), r.logErr));
  // When the second folder last received a verified copy outlives the nights it is away.
  if (!r.cfg.SecondDest.empty() && r.havePrevious && r.previous.SecondLast > st.SecondLast)
    st.SecondLast = r.previous.SecondLast;
  Err statusErr = saveJSON(statusPath(), st);
  if (st.Status == "ok") {
    double raw = st.RawBytes < 1 ? 1.0 : double(st.RawBytes);
    logf("copia ok: %s, .bak %s → zip %s (%.0f%%), %.0f s, verificada", st.File, mb(st.RawBytes), mb(st.ZipBytes),
         100.0 * double(st.ZipBytes) / raw, st.Seconds);
    if (!st.Warning.empty()) logf("AVISO: %s", st.Warning);
  } else {
    logf("COPIA FALLIDA: %s", st.Error);
    r.result.failure = st.Error;
  }
  if (statusErr) {
    logf("ERROR: no se pudo guardar el resultado en %s (la supervisión no verá esta copia): %v", statusPath(),
         statusErr);
    if (r.result.failure.empty())
      r.result.failure = format("no se pudo guardar el resultado en %s: %v", statusPath(), statusErr);
  }
  r.result.ran = true;
  r.result.status = st;
  r.result.exitCode = st.Status == "ok" && !statusErr && !r.logErr ? 0 : 1;
}

}  // namespace

NightlyResult runNightly(const ProgressHook& progress) {
  NightlyRun r;
  // The nightly run has no console: what it cannot record must show in its
  // exit code (Task Scheduler keeps it) and in whatever it can still write.
  r.logErr = openLog();
  // Before setup there is no state directory, and no log: the missing
  // configuration says what to do.
  if (r.logErr && pathExists(stateDir())) logf("AVISO: no se pudo abrir el registro %s: %v", logPath(), r.logErr);
  if (!loadConfiguration(r) || !lockTheRun(r)) return r.result;
  markTheStart(r);
  cleanStaging(r.cfg.Staging);
  // A verified archive that could not take its name last time gets it before
  // the leftovers of the destination go.
  std::string stillHeld = r.havePrevious ? nameVerifiedArchive(r.previous, r.cfg.Dest) : "";
  cleanDestination(r.cfg.Dest, stillHeld);
  recordTheRun(r, runBackup(r.cfg, progress, &r.result.noRoom));
  return r.result;
}

namespace {

// "ahora --segunda-copia": the newest verified archive to the second folder, without a new backup.
int runSecondCopyNow() {
  NightlyRun r;
  r.logErr = openLog();
  if (!loadConfiguration(r) || !lockTheRun(r)) return r.result.exitCode;
  logf("segunda copia sin copia nueva: %s", r.cfg.SecondDest);
  SecondCopy sc;
  if (Err e = secondCopyNow(r.cfg, sc)) {
    logf("SEGUNDA COPIA NO HECHA: %v", e);
    return r.cfg.SecondDest.empty() ? 2 : 1;
  }
  // The night's record tells monitoring about the second folder too; a
  // record of a run that has not ended is left as it is.
  Status st;
  if (!readStatus(st) && st.Status != "en_curso") {
    Status before = st;
    removeWarning(st, secondAbsentWarning);
    recordSecondCopy(st, sc, &before);
    if (Err e = saveJSON(statusPath(), st)) logf("AVISO: no se pudo escribir %s: %v", statusPath(), e);
  }
  bool good = sc.outcome == secondCopyDone || sc.outcome == secondCopyUpToDate;
  if (good) logf("segunda copia ok: %s", r.cfg.SecondDest);
  for (const std::string& w : sc.warnings) logf("AVISO: %s", w);
  if (!good) logf("SEGUNDA COPIA NO HECHA: %s", sc.warnings.empty() ? sc.outcome : sc.warnings[0]);
  return good ? 0 : 1;
}

}  // namespace

int cmdNow(const Args& args) {
  bool secondOnly = false;
  FlagSet fs("ahora");
  fs.addBool("segunda-copia", &secondOnly, false,
             "solo llevar la última copia comprobada a la segunda carpeta (el disco USB), sin hacer una copia nueva");
  if (int code = fs.parse(args); code >= 0) return code;
  if (!fs.rest.empty()) {
    fs.errorOut("unexpected argument: " + fs.rest[0] + "\n" + fs.usageText());
    return 2;
  }
  if (secondOnly) return runSecondCopyNow();
  NightlyResult night = runNightly(noProgress);
  // Whoever typed it reads the outcome in words; the log lines above are the technician's.
  if (night.ran && night.status.Status != "ok")
    stdoutWriter("La copia no se ha hecho" + plainCause(night.status.Error) +
                 ". Vuelve a probar más tarde; si sigue igual, avisa a tu técnico.\n");
  return night.exitCode;
}

}  // namespace arcadel

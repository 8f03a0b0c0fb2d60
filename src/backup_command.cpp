#include <chrono>
#include <thread>

#include "backup.h"
#include "archive_check.h"
#include "commands.h"
#include "fs.h"
#include "options.h"
#include "runlock.h"
#include "runlog.h"
#include "state.h"
#include "text.h"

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

}  // namespace

int cmdNow(const Args& args) {
  if (int code = noArguments("ahora", args); code >= 0) return code;
  // The nightly run has no console: what it cannot record must show in its
  // exit code (Task Scheduler keeps it) and in whatever it can still write.
  Err logErr = openLog();
  if (logErr) logf("AVISO: no se pudo abrir el registro %s: %v", logPath(), logErr);
  Config cfg;
  if (Err e = loadConfig(cfg)) {
    logf("%v", e);
    return 2;
  }
  // Two runs at once would write the same staging files and archive name.
  RunLock lock;
  bool busy = false;
  Err lockErr = takeRunLock(lock, busy);
  if (busy && runLockHolder(runLockPath()) == lockHeldByRestoreTest) {
    logf("COPIA FALLIDA: la prueba de restauración sigue en marcha después de una hora; esta copia no se hace");
    return 1;
  }
  if (busy) {
    logf("COPIA FALLIDA: ya hay otra copia en marcha en este ordenador; esta no se hace (la otra sigue)");
    return 1;
  }
  if (lockErr) logf("  AVISO: no se pudo proteger la copia contra otra simultánea: %v", lockErr);
  // Only a record for a run that finds the lock taken: the backup goes on without it.
  if (!lockErr) (void)markRunLockHolder(lock, lockHeldByBackup);

  std::string interrupted;
  Status previous;
  if (!readStatus(previous) && previous.Status == "en_curso") {
    interrupted = previous.At;
    logf("COPIA FALLIDA: la copia empezada el %s se interrumpió sin terminar (programa cerrado desde fuera)",
         interrupted);
  }
  Status marker;
  marker.At = formatStatusTime(now());
  marker.Status = "en_curso";
  if (Err e = saveJSON(statusPath(), marker)) logf("AVISO: no se pudo escribir %s: %v", statusPath(), e);
  logf("copia empezada: %s", join(cfg.Databases, ", "));
  cleanStaging(cfg.Staging);
  cleanDestination(cfg.Dest);

  Status st = runBackup(cfg);
  if (!interrupted.empty()) appendWarning(st, " · la copia anterior (" + interrupted + ") se interrumpió");
  if (logErr) appendWarning(st, format(" · no se pudo escribir el registro %s: %v", logPath(), logErr));
  Err statusErr = saveJSON(statusPath(), st);
  if (st.Status == "ok") {
    double raw = st.RawBytes < 1 ? 1.0 : double(st.RawBytes);
    logf("copia ok: %s, .bak %s → zip %s (%.0f%%), %.0f s, verificada", st.File, mb(st.RawBytes), mb(st.ZipBytes),
         100.0 * double(st.ZipBytes) / raw, st.Seconds);
    if (!st.Warning.empty()) logf("AVISO: %s", st.Warning);
  } else {
    logf("COPIA FALLIDA: %s", st.Error);
  }
  if (statusErr)
    logf("ERROR: no se pudo guardar el resultado en %s (la supervisión no verá esta copia): %v", statusPath(),
         statusErr);
  // A good backup whose status or log could not be written still ends with 1.
  return st.Status == "ok" && !statusErr && !logErr ? 0 : 1;
}

}  // namespace arcadel

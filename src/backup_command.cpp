#include "backup.h"
#include "archive_check.h"
#include "commands.h"
#include "fs.h"
#include "runlock.h"
#include "runlog.h"
#include "state.h"
#include "text.h"

namespace arcadel {

int cmdNow(const Args&) {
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
  Err lockErr = acquireRunLock(runLockPath(), lock, busy);
  if (busy) {
    logf("COPIA FALLIDA: ya hay otra copia en marcha en este ordenador; esta no se hace (la otra sigue)");
    return 1;
  }
  if (lockErr) logf("  AVISO: no se pudo proteger la copia contra otra simultánea: %v", lockErr);

  std::string interrupted;
  Status previous;
  bool havePrevious = !readStatus(previous);
  if (havePrevious && previous.Status == "en_curso") {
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
  if (havePrevious) nameVerifiedArchive(previous, cfg.Dest);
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

#include "status_report.h"

#include "commands.h"
#include "console.h"
#include "fs.h"
#include "options.h"
#include "program.h"
#include "task.h"
#include "text.h"

namespace arcadel {

namespace {

// A run older than this without a newer one means the nightly backup stopped.
constexpr double maxAgeHours = 36;

bool digits(const std::string& s, size_t at, size_t len, int& value) {
  value = 0;
  for (size_t i = at; i < at + len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

std::string dayText(const LocalTime& t) { return format("%02d/%02d/%04d", t.day, t.month, t.year); }

// The configuration in short, and the task.
std::string configLines(const Config& c, bool taskInstalled) {
  return itemsLine("Bases:", join(c.Databases, ", "), "· usuario", c.Login) +
         itemsLine("Copias en:", c.Dest, "· retención", c.Retention, "· aviso de disco", c.WarnPct, "%") +
         itemsLine("Tarea programada «Arcadel»:", taskInstalled ? "instalada (cada noche)" : "NO instalada");
}

// The last run as "estado.json" records it.
std::string lastRunLines(const StatusFacts& f, const LocalTime& now, bool& problem) {
  if (f.statusErr) {
    problem = true;
    return "Última copia: ninguna todavía\n";
  }
  const Status& st = f.status;
  std::string out;
  if (st.Status != "ok") problem = true;
  std::string age;
  double hours;
  if (runAgeHours(st.At, now, hours)) {
    age = format(" (hace %.0f h)", hours);
    if (hours > maxAgeHours) {
      age += "  ⚠ MÁS DE 36 HORAS SIN COPIA";
      problem = true;
    }
  }
  if (st.Status == "en_curso") out += format("⚠ COPIA INTERRUMPIDA o en marcha: empezó el %s%s y no terminó.\n", st.At, age);
  out += format("Última copia: %s%s · %s\n", st.At, age, st.Status);
  if (st.Status == "ok") {
    // The run is recorded as "ok" only after its archive was read back.
    out += format("  .bak %s → zip %s · verificada · %.0f s\n", mb(st.RawBytes), mb(st.ZipBytes), st.Seconds);
    for (const DBSize& d : st.Databases)
      out += format("    %-14s .bak %10s → %10s\n", d.Name, mb(d.RawBytes), mb(d.ZipBytes));
    for (const FolderStat& d : st.Folders)
      out += format("    carpeta %s: %d archivos, %s\n", d.Path, d.Files, mb(d.RawBytes));
  } else {
    out += itemsLine("  error:", st.Error);
  }
  if (!st.Warning.empty()) out += itemsLine("  AVISO:", st.Warning);
  return out;
}

// The archives kept in the destination folder.
std::string copiesLines(const StatusFacts& f, bool& problem) {
  if (f.copiesErr || f.copies.empty()) return "";
  const std::vector<copyFile>& c = f.copies;
  int64_t total = 0;
  for (const copyFile& x : c) total += x.Size;
  std::string out = format("Copias guardadas: %d (%s en total), de %s a %s\n", int64_t(c.size()), mb(total),
                           dayText(c.back().At), formatDayMinute(c.front().At));
  // A newest archive much smaller than the one before usually means a database went missing.
  if (c.size() >= 2 && c[0].Size < c[1].Size / 2) {
    out += "  AVISO: la última copia mide menos de la mitad que la anterior.\n";
    problem = true;
  }
  return out;
}

std::string diskLine(const StatusFacts& f) {
  if (f.diskErr || f.diskTotal == 0) return "";
  double used = (double(f.diskTotal) - double(f.diskFree)) * 100 / double(f.diskTotal);
  return format("Disco de las copias: %.0f%% usado, %s libres\n", used, mb(f.diskFree));
}

}  // namespace

bool runAgeHours(const std::string& at, const LocalTime& now, double& hours) {
  if (at.size() != 19 || at[4] != '-' || at[7] != '-' || at[10] != 'T' || at[13] != ':' || at[16] != ':')
    return false;
  int y, mo, d, h, mi, s;
  if (!digits(at, 0, 4, y) || !digits(at, 5, 2, mo) || !digits(at, 8, 2, d) || !digits(at, 11, 2, h) ||
      !digits(at, 14, 2, mi) || !digits(at, 17, 2, s))
    return false;
  LocalTime t;
  if (!makeLocalTime(y, mo, d, h, mi, s, t)) return false;
  hours = secondsBetween(t, now) / 3600;
  return true;
}

StatusReport statusReport(const StatusFacts& f, const LocalTime& now) {
  StatusReport r;
  r.text = configLines(f.config, f.taskInstalled);
  r.text += lastRunLines(f, now, r.problem);
  r.text += copiesLines(f, r.problem);
  r.text += diskLine(f);
  if (r.problem) r.text += "ESTADO: HAY UN PROBLEMA (ver arriba).\n";
  return r;
}

int cmdStatus(const Args& args) {
  if (int code = noArguments("estado", args); code >= 0) return code;
  writeStdout(itemsLine("Arcadel", version));
  StatusFacts f;
  if (Err e = loadConfig(f.config)) {
    writeStdout(e.text() + "\n");
    return 1;
  }
  f.taskInstalled = taskExists();
  f.statusErr = readStatus(f.status);
  f.copiesErr = listCopies(f.config.Dest, f.copies);
  f.diskErr = diskUsage(f.config.Dest, f.diskTotal, f.diskFree);
  StatusReport r = statusReport(f, now());
  writeStdout(r.text);
  return r.problem ? 1 : 0;
}

}  // namespace arcadel

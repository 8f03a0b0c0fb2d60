#include <gtest/gtest.h>

#include "status_report.h"
#include "text.h"

using namespace arcadel;

namespace {

LocalTime at(int y, int mo, int d, int h, int mi, int s = 0) {
  LocalTime t;
  EXPECT_TRUE(makeLocalTime(y, mo, d, h, mi, s, t));
  return t;
}

copyFile copy(int day, int hour, int64_t size) {
  LocalTime t = at(2026, 3, day, hour, 30);
  return {copyFileName(t), t, size};
}

StatusFacts clinic() {
  StatusFacts f;
  f.config.Databases = {"GELITE", "GDOC"};
  f.config.Login = "copia_arcadel";
  f.config.Dest = "D:\\Copias";
  f.config.Retention = "diarias:7,mensuales:6";
  f.config.WarnPct = 80;
  f.taskInstalled = true;
  f.status.At = "2026-03-05T00:30:12";
  f.status.Status = "ok";
  f.copiesErr = newError("no such folder");
  f.diskErr = newError("no such folder");
  return f;
}

const std::string head =
    "Bases: GELITE, GDOC · usuario copia_arcadel\n"
    "Copias en: D:\\Copias · retención diarias:7,mensuales:6 · aviso de disco 80 %\n"
    "Tarea programada «Arcadel»: instalada (cada noche)\n";

}  // namespace

TEST(StatusReport, RunAge) {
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
  // Written 2026-03-05 00:30:12.
  for (const Case& c : std::vector<Case>{
           {at(2026, 3, 6, 12, 50, 12), " (hace 36 h)  ⚠ MÁS DE 36 HORAS SIN COPIA", true},
           {at(2026, 3, 6, 12, 30, 12), " (hace 36 h)", false},  // exactly 36 hours
           {at(2026, 3, 6, 12, 30, 13), " (hace 36 h)  ⚠ MÁS DE 36 HORAS SIN COPIA", true},
           {at(2026, 3, 4, 19, 30, 12), " (hace -5 h)", false},  // a clock set back
           {at(2026, 3, 5, 1, 0, 12), " (hace 0 h)", false},
       }) {
    StatusReport r = statusReport(clinic(), c.now);
    EXPECT_EQ(r.text, head + "Última copia: 2026-03-05T00:30:12" + c.age +
                          " · ok\n  .bak 0.0 MB → zip 0.0 MB · verificada · 0 s\n" +
                          (c.problem ? "ESTADO: HAY UN PROBLEMA (ver arriba).\n" : ""));
    EXPECT_EQ(r.problem, c.problem);
  }
  // A time that does not read leaves the age out, and with it the age check.
  StatusFacts f = clinic();
  f.status.At = "anteayer";
  StatusReport r = statusReport(f, at(2027, 1, 1, 0, 0));
  EXPECT_EQ(r.text, head + "Última copia: anteayer · ok\n  .bak 0.0 MB → zip 0.0 MB · verificada · 0 s\n");
  EXPECT_FALSE(r.problem);
}

TEST(StatusReport, SuccessfulRunInDetail) {
  StatusFacts f = clinic();
  f.taskInstalled = false;
  f.status.RawBytes = 1572864;
  f.status.ZipBytes = 314572;
  f.status.Seconds = 412.5;
  f.status.Verified = false;  // not consulted
  f.status.Warning = "el disco de las copias está al 91% (aviso desde 80%)";
  f.status.Databases = {{"GELITE", 1048576, 209715},
                        {"Radiografías", 524288000, 104857600},  // widths count characters
                        {"GELITE_HISTORICO_2019", 0, 0}};        // longer than its column
  f.status.Folders = {{"C:\\Gesden\\Documentos", 12, 3145728, 2}};
  f.copiesErr = {};
  f.copies = {copy(5, 0, 314572), copy(4, 0, 629144), copy(1, 23, 1000)};
  f.diskErr = {};
  f.diskTotal = 1000 * 1048576ull;
  f.diskFree = 125 * 1048576ull + 52429;
  StatusReport r = statusReport(f, at(2026, 3, 5, 9, 0));
  EXPECT_EQ(r.text,
            "Bases: GELITE, GDOC · usuario copia_arcadel\n"
            "Copias en: D:\\Copias · retención diarias:7,mensuales:6 · aviso de disco 80 %\n"
            "Tarea programada «Arcadel»: NO instalada\n"
            "Última copia: 2026-03-05T00:30:12 (hace 8 h) · ok\n"
            "  .bak 1.5 MB → zip 0.3 MB · verificada · 412 s\n"
            "    GELITE         .bak     1.0 MB →     0.2 MB\n"
            "    Radiografías   .bak   500.0 MB →   100.0 MB\n"
            "    GELITE_HISTORICO_2019 .bak     0.0 MB →     0.0 MB\n"
            "    carpeta C:\\Gesden\\Documentos: 12 archivos, 3.0 MB\n"
            "  AVISO: el disco de las copias está al 91% (aviso desde 80%)\n"
            "Copias guardadas: 3 (0.9 MB en total), de 01/03/2026 a 05/03/2026 00:30\n"
            "Disco de las copias: 87% usado, 125.1 MB libres\n");
  EXPECT_FALSE(r.problem);  // no task, a warning and a full disk are no problem
}

TEST(StatusReport, UnfinishedFailedAndMissingRuns) {
  const std::string verdict = "ESTADO: HAY UN PROBLEMA (ver arriba).\n";
  LocalTime now = at(2026, 3, 5, 2, 30, 12);

  StatusFacts f = clinic();
  f.status = Status();
  f.status.At = "2026-03-05T00:30:12";
  f.status.Status = "en_curso";
  StatusReport r = statusReport(f, now);
  EXPECT_EQ(r.text, head +
                        "⚠ COPIA INTERRUMPIDA o en marcha: empezó el 2026-03-05T00:30:12 (hace 2 h) y no terminó.\n"
                        "Última copia: 2026-03-05T00:30:12 (hace 2 h) · en_curso\n"
                        "  error: \n" + verdict);
  EXPECT_TRUE(r.problem);

  f.status.Status = "error";
  f.status.Error = "no se puede conectar con SQL Server (sin_conexion): <x>";
  f.status.Warning = " · la copia anterior (2026-03-04T00:30:00) se interrumpió";
  f.status.RawBytes = 5;  // sizes of a failed run are not shown
  r = statusReport(f, now);
  EXPECT_EQ(r.text, head +
                        "Última copia: 2026-03-05T00:30:12 (hace 2 h) · error\n"
                        "  error: no se puede conectar con SQL Server (sin_conexion): <x>\n"
                        "  AVISO:  · la copia anterior (2026-03-04T00:30:00) se interrumpió\n" + verdict);
  EXPECT_TRUE(r.problem);

  f.statusErr = newError("open estado.json: no such file or directory");
  r = statusReport(f, now);
  EXPECT_EQ(r.text, head + "Última copia: ninguna todavía\n" + verdict);
  EXPECT_TRUE(r.problem);
}

TEST(StatusReport, KeptArchives) {
  struct Case {
    std::vector<copyFile> copies;
    std::string lines;
    bool problem;
  };
  const std::string smaller = "  AVISO: la última copia mide menos de la mitad que la anterior.\n";
  for (const Case& c : std::vector<Case>{
           {{copy(5, 0, 499), copy(4, 0, 1000)},
            "Copias guardadas: 2 (0.0 MB en total), de 04/03/2026 a 05/03/2026 00:30\n" + smaller, true},
           {{copy(5, 0, 500), copy(4, 0, 1000)},
            "Copias guardadas: 2 (0.0 MB en total), de 04/03/2026 a 05/03/2026 00:30\n", false},
           {{copy(5, 0, 500), copy(4, 0, 1001)},  // half rounded down: 500 is not less
            "Copias guardadas: 2 (0.0 MB en total), de 04/03/2026 a 05/03/2026 00:30\n", false},
           // Only the one just before the newest counts.
           {{copy(5, 0, 600), copy(4, 0, 1000), copy(3, 0, 1 << 30)},
            "Copias guardadas: 3 (1024.0 MB en total), de 03/03/2026 a 05/03/2026 00:30\n", false},
           {{copy(5, 23, 7340032)}, "Copias guardadas: 1 (7.0 MB en total), de 05/03/2026 a 05/03/2026 23:30\n", false},
           {{}, "", false},
       }) {
    StatusFacts f = clinic();
    f.copiesErr = {};
    f.copies = c.copies;
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
    EXPECT_EQ(r.text, head + "Última copia: 2026-03-05T00:30:12 (hace 9 h) · ok\n"
                             "  .bak 0.0 MB → zip 0.0 MB · verificada · 0 s\n" +
                          c.lines + (c.problem ? "ESTADO: HAY UN PROBLEMA (ver arriba).\n" : ""));
    EXPECT_EQ(r.problem, c.problem);
  }
}

TEST(StatusReport, DiskLine) {
  struct Case {
    Err err;
    uint64_t total, free;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 200, 1, "Disco de las copias: 100% usado, 0.0 MB libres\n"},
           {{}, 1000, 995, "Disco de las copias: 0% usado, 0.0 MB libres\n"},
           {{}, 8ull << 40, 3ull << 40, "Disco de las copias: 62% usado, 3145728.0 MB libres\n"},
           {{}, 0, 0, ""},
           {newError("statvfs: no such file or directory"), 100, 50, ""},
       }) {
    StatusFacts f = clinic();
    f.diskErr = c.err;
    f.diskTotal = c.total;
    f.diskFree = c.free;
    StatusReport r = statusReport(f, at(2026, 3, 5, 9, 30, 12));
    EXPECT_EQ(r.text, head + "Última copia: 2026-03-05T00:30:12 (hace 9 h) · ok\n"
                             "  .bak 0.0 MB → zip 0.0 MB · verificada · 0 s\n" + c.line);
  }
}

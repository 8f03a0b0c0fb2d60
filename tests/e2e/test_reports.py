"""The reports end to end through the real program: "estado" with the clock
frozen from outside (faketime), "detectar" against the test SQL Server with the
fake schtasks of tests/fakes and the drive C: of a Wine prefix (the Linux
stand-in), and both commands of the Windows build under Wine."""
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import zoneinfo

from tests.e2e import util
from tests.e2e.clinic import WINDOWS_USER, Clinic, gesden_scenario, seven_zip
from tests.e2e.terminal import Terminal
from tests.sqlserver.harness import TestServer
from tests.e2e import names as archive_names

TZ = "Europe/Madrid"
# "Now" for every run of "estado": the clock stands still there.
NOW = "2026-03-07 12:50:12"
VERDICT = "ESTADO: HAY UN PROBLEMA (ver arriba).\n"
DISK = re.compile(r"^Disco de las copias: \d{1,3}% usado, \d+\.\d [MG]B libres\n", re.M)
# The run's own warning about the real disk under the Wine prefix: present only
# on a machine whose disk is that full.
REAL_DISK_WARNING = re.compile(r"^  AVISO: el disco de las copias está al \d{1,3}% \(aviso desde el 80%\): "
                               r"libera espacio o cambia la retención\n$")

OK_RUN = {"at": "2026-03-07T00:30:12", "status": "ok", "bak_bytes": 3145728, "zip_bytes": 1048576, "segundos": 41.6,
          "verificada": True, "copias_guardadas": 2,
          "bases": [{"nombre": "GELITE", "bak_bytes": 2097152, "zip_bytes": 800000},
                    {"nombre": "GDOC", "bak_bytes": 1048576, "zip_bytes": 270000}]}
OK_LINES = ("  .bak 3.0 MB → zip 1.0 MB · verificada · 42 s\n"
            "    GELITE         .bak     2.0 MB →     0.8 MB\n"
            "    GDOC           .bak     1.0 MB →     0.3 MB\n")
NO_TEST = "Última prueba de restauración: ninguna todavía\n"
ALL_WELL = re.compile(r"^Todo bien: la (copia de esta noche|última copia, del \d\d/\d\d/\d{4} \d\d:\d\d,) está hecha y "
                      r"comprobada\.\n$")


def split_verdict(stdout):
    """The first lines (whether all is well, or each problem) and the rest."""
    at = stdout.find("Arcadel 0.3.1\n")
    return stdout[:at], stdout[at:]


def local_unix(text, tz=TZ):
    """The moment of a local time "YYYY-MM-DD HH:MM" in the time zone tz."""
    t = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M").replace(tzinfo=zoneinfo.ZoneInfo(tz))
    return t.timestamp()


class StatusPlace:
    """A state directory with a configuration, a status file and archives, and
    the fake schtasks, for runs of "estado" at NOW."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="arcadel-estado-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.program_data = os.path.join(self.root, "ProgramData")
        self.state = os.path.join(self.program_data, "Arcadel")
        self.dest = os.path.join(self.root, "Copias")
        self.records = os.path.join(self.root, "herramientas")
        os.makedirs(self.state)
        os.makedirs(self.dest)
        os.makedirs(os.path.join(self.records, "tasks"))
        self.task(True)
        self.config()

    def config(self, **over):
        cfg = {"sql_server": "localhost\\INFOMED", "sql_login": "copia_arcadel", "sql_password": "dpapi:AAAA",
               "databases": ["GELITE", "GDOC"], "destino": self.dest, "temporal": os.path.join(self.state, "temporal"),
               # The real disk's fullness is no part of these cases.
               "retencion": "diarias:7,mensuales:6", "aviso_disco_pct": 100, "contrasena_copias": "dpapi:AAAA"}
        cfg.update(over)
        self.warn = cfg["aviso_disco_pct"] if cfg["aviso_disco_pct"] >= 1 else 80
        self.write("config.json", json.dumps(cfg, ensure_ascii=False, indent=2))

    def status(self, record):
        self.write("estado.json", record if isinstance(record, str) else json.dumps(record, ensure_ascii=False))

    def restore_result(self, record):
        """prueba.json as the restore test writes it; None: no test yet."""
        path = os.path.join(self.state, "prueba.json")
        if record is None:
            if os.path.exists(path):
                os.remove(path)
            return
        self.write("prueba.json", record if isinstance(record, str) else json.dumps(record, ensure_ascii=False))

    def write(self, name, text):
        with open(os.path.join(self.state, name), "w", encoding="utf-8") as f:
            f.write(text)

    def task(self, installed):
        path = os.path.join(self.records, "tasks", "Arcadel")
        if installed:
            open(path, "w").close()
        elif os.path.exists(path):
            os.remove(path)

    def archives(self, *sizes_by_stamp):
        for name in os.listdir(self.dest):
            os.remove(os.path.join(self.dest, name))
        for stamp, size in sizes_by_stamp:
            with open(os.path.join(self.dest, "arcadel-%s.zip" % stamp), "wb") as f:
                f.write(b"\0" * size)

    def head(self, task="instalada (cada noche)", bases="GELITE, GDOC"):
        return ("Arcadel 0.3.1\n"
                "Bases: %s · usuario copia_arcadel\n"
                "Copias en: %s · retención diarias:7,mensuales:6 · aviso de disco %d %%\n"
                "Tarea programada «Arcadel»: %s\n" % (bases, self.dest, self.warn, task))

    def run(self):
        env = dict(os.environ, ProgramData=self.program_data, TZ=TZ, FAKETIME_DONT_FAKE_MONOTONIC="1",
                   **util.fake_tools_env(self.records))
        return subprocess.run(["faketime", "-f", NOW, util.NATIVE, "estado"], env=env,
                              capture_output=True, text=True, encoding="utf-8", timeout=60)

    def snapshot(self):
        """Every file under the place with its size and modification time."""
        out = {}
        for base, dirs, files in os.walk(self.root):
            for name in dirs + files:
                path = os.path.join(base, name)
                if not path.startswith(self.records):
                    st = os.stat(path)
                    out[path] = (st.st_size, st.st_mtime_ns)
        return out


def shown_at(at):
    """A run's start as the report shows it: day and minute, or the record's text."""
    if at is None:
        return "(sin hora)"
    try:
        return datetime.datetime.strptime(at, "%Y-%m-%dT%H:%M:%S").strftime("%d/%m/%Y %H:%M")
    except ValueError:
        return at


class StatusReportTest(unittest.TestCase):
    def report(self, place):
        """Exit code and output of a run, the disk line (checked for its form) taken out."""
        r = place.run()
        self.assertEqual(r.stderr, "")
        verdict, rest = split_verdict(r.stdout)
        # The first line agrees with the exit code.
        if r.returncode == 0:
            self.assertRegex(verdict, ALL_WELL)
        else:
            self.assertRegex(verdict, r"^HAY (UN PROBLEMA: |\d+ PROBLEMAS:\n)")
        disk = DISK.findall(rest)
        return r.returncode, DISK.sub("", rest), len(disk)

    def test_age_of_the_last_run(self):
        # (start of the run, age text, problem); NOW is 2026-03-07 12:50:12.
        old = "  ⚠ MÁS DE 36 HORAS SIN COPIA"
        ahead = "  ⚠ HORA EN EL FUTURO (¿reloj cambiado?)"
        unreadable = "  ⚠ HORA NO VÁLIDA EN estado.json"
        cases = [("2026-03-06T00:30:12", " (hace 36 h)" + old, True),        # 36 h 20 min
                 ("2026-03-06T00:50:12", " (hace 36 h)", False),             # exactly 36 h
                 ("2026-03-04T12:50:12", " (hace 3 días)" + old, True),       # days beyond 48 h
                 ("2026-03-07T13:00:12", " (hace 0 h)", False),              # 10 min ahead: clocks differ
                 ("2026-03-07T13:00:13", " (hace 0 h)" + ahead, True),
                 ("2026-03-07T17:50:12", " (hace -5 h)" + ahead, True),
                 ("ayer por la noche", unreadable, True),
                 (None, unreadable, True)]                                   # no time at all
        p = StatusPlace(self)
        p.archives(("20260306-0030", 1000), ("20260307-0030", 1000))
        for at, age, problem in cases:
            with self.subTest(at=at):
                run = dict(OK_RUN, at=at)
                if at is None:
                    del run["at"]
                p.status(run)
                code, out, disk = self.report(p)
                self.assertEqual(out, p.head() + "Última copia: %s%s · correcta\n" % (shown_at(at), age) + OK_LINES +
                                 NO_TEST + "Copias guardadas: 2 (0.0 MB en total), de 06/03/2026 a 07/03/2026 00:30\n" +
                                 (VERDICT if problem else ""))
                self.assertEqual((code, disk), (1 if problem else 0, 1))

    def test_at_an_80_column_console(self):
        """A failed night at an 80-column terminal: the first line says what to do, and
        no line is wider than the window (the technician's line goes on under its indent)."""
        p = StatusPlace(self)
        p.archives(("20260306-0030", 1000))
        p.status({"at": "2026-03-07T00:30:02", "status": "error", "verificada": False,
                  "error": "no se puede conectar con SQL Server (sin_conexion): mssql: Unable to connect: Adaptive "
                           "Server is unavailable or does not exist Unable to connect to data source"})
        env = dict(os.environ, ProgramData=p.program_data, TZ=TZ, FAKETIME_DONT_FAKE_MONOTONIC="1",
                   **util.fake_tools_env(p.records))
        t = Terminal(["faketime", "-f", NOW, util.NATIVE, "estado"], env)
        code, screen = t.finish()
        self.assertEqual(code, 1, "\n".join(screen))
        self.assertEqual(screen[:3], [
            "HAY UN PROBLEMA: la copia del 07/03/2026 a las 00:30 falló porque SQL Server no",
            "  respondía. No hagas nada: se repetirá esta noche; si vuelve a fallar, avisa a",
            "  tu técnico."])
        for line in screen:
            self.assertLessEqual(len(line), 80, line)
        self.assertIn("  Para tu técnico: no se puede conectar con SQL Server (sin_conexion): mssql:", screen)

    def test_reads_and_changes_nothing(self):
        p = StatusPlace(self)
        p.archives(("20260306-0030", 1000), ("20260307-0030", 1000))
        p.status(OK_RUN)
        p.restore_result({"archivo": os.path.join(p.dest, archive_names.nightly(2026, 3, 7, 0, 30)),
                          "at": "2026-03-07T02:41:09+01:00", "ok": True})
        before = p.snapshot()
        code, _, _ = self.report(p)
        self.assertEqual(code, 0)
        self.assertEqual(p.snapshot(), before)
        with open(os.path.join(p.records, "schtasks.calls"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "/Query\t/TN\tArcadel\t\n")

    def test_unfinished_run_and_failed_run(self):
        p = StatusPlace(self)
        p.task(False)  # no task, as setup was told: no problem by itself
        p.config(sin_tarea=True)
        no_task = "NO instalada (se configuró con --sin-tarea)"
        p.archives(("20260305-0030", 1000), ("20260306-0030", 1000))
        good = "  Última copia buena: 06/03/2026 00:30 (" + archive_names.nightly(2026, 3, 6, 0, 30) + ")\n"
        kept = "Copias guardadas: 2 (0.0 MB en total), de 05/03/2026 a 06/03/2026 00:30\n"
        p.status({"at": "2026-03-07T00:30:02", "status": "en_curso", "verificada": False})
        code, out, _ = self.report(p)
        self.assertEqual(out, p.head(no_task) +
                         "⚠ COPIA INTERRUMPIDA o en marcha: empezó el 07/03/2026 00:30 (hace 12 h) y no terminó.\n" +
                         "Última copia: 07/03/2026 00:30 (hace 12 h) · en marcha o interrumpida\n" + good + NO_TEST +
                         kept + VERDICT)
        self.assertEqual(code, 1)

        p.status({"at": "2026-03-07T00:30:02", "status": "error", "verificada": False, "bak_bytes": 5,
                  "error": "no se puede conectar con SQL Server (sin_conexion): <sin red>",
                  "aviso": "· la copia anterior (2026-03-06T00:30:00) se interrumpió"})
        code, out, _ = self.report(p)
        self.assertEqual(out, p.head(no_task) +
                         "Última copia: 07/03/2026 00:30 (hace 12 h) · falló\n" +
                         "  Para tu técnico: no se puede conectar con SQL Server (sin_conexion): <sin red>\n" + good +
                         "  AVISO: · la copia anterior (2026-03-06T00:30:00) se interrumpió\n" + NO_TEST + kept + VERDICT)
        self.assertEqual(code, 1)

    def test_the_nightly_task(self):
        # Without the task no backup runs again; a configuration older than the
        # key "sin_tarea" reads as one without it.
        missing = "NO instalada\n  AVISO: sin ella no hay copia cada noche: abre otra vez el instalador."
        cases = [(True, None, "instalada (cada noche)", 0),
                 (True, True, "instalada (cada noche)", 0),
                 (False, None, missing, 1),
                 (False, False, missing, 1),
                 (False, True, "NO instalada (se configuró con --sin-tarea)", 0)]
        p = StatusPlace(self)
        p.archives(("20260306-0030", 1000), ("20260307-0030", 1000))
        p.status(OK_RUN)
        for installed, no_task, line, code in cases:
            with self.subTest(installed=installed, sin_tarea=no_task):
                p.task(installed)
                p.config(**({} if no_task is None else {"sin_tarea": no_task}))
                got, out, _ = self.report(p)
                self.assertEqual(out, p.head(line) + "Última copia: 07/03/2026 00:30 (hace 12 h) · correcta\n" +
                                 OK_LINES + NO_TEST +
                                 "Copias guardadas: 2 (0.0 MB en total), de 06/03/2026 a 07/03/2026 00:30\n" +
                                 (VERDICT if code else ""))
                self.assertEqual(got, code)

    def test_last_good_copy_after_a_failed_run(self):
        # The newest archive that is not dated after now; NOW is 2026-03-07 12:50.
        failed = {"at": "2026-03-07T00:30:02", "status": "error", "verificada": False,
                  "error": "BACKUP GELITE (sql_3013): x"}
        cases = [([("20260306-0030", 1000), ("20260307-0030", 900), ("20270101-0030", 5)],
                  "  Última copia buena: 07/03/2026 00:30 (" + archive_names.nightly(2026, 3, 7, 0, 30) + ")\n"),
                 ([("20270101-0030", 5)], "  Última copia buena: ninguna en la carpeta de las copias\n"),
                 ([], "  Última copia buena: ninguna en la carpeta de las copias\n")]
        p = StatusPlace(self)
        p.status(failed)
        for archives, line in cases:
            with self.subTest(archives=archives):
                p.archives(*archives)
                code, out, _ = self.report(p)
                self.assertTrue(out.startswith(p.head() + "Última copia: 07/03/2026 00:30 (hace 12 h) · falló\n"
                                               "  Para tu técnico: BACKUP GELITE (sql_3013): x\n" + line + NO_TEST), out)
                self.assertEqual(code, 1)
        # A good run needs no such line.
        p.status(OK_RUN)
        self.assertNotIn("copia buena", self.report(p)[1])

    def test_last_restore_test(self):
        archive = os.path.join("/otra/carpeta", archive_names.nightly(2026, 3, 7, 0, 30))
        named = re.escape(archive_names.nightly(2026, 3, 7, 0, 30))
        cases = [({"archivo": archive, "at": "2026-03-07T02:41:09+01:00", "ok": True},
                  r"07/03/2026 02:41 · correcta \(" + named + r"\)", 0),
                 # Shown in local time, whatever offset it was written with.
                 ({"archivo": archive, "at": "2026-03-07T01:41:09Z", "ok": False},
                  r"07/03/2026 02:41 · FALLÓ \(" + named + r"\)", 1),
                 (None, r"ninguna todavía", 0),
                 ("{roto", r"prueba\.json dañado \(\[json\.exception\.parse_error\.101\](.|\n)+\)", 1),
                 ({"archivo": archive, "at": "2026-03-07T02:41:09+01:00"}, r'prueba\.json dañado \(falta "ok"\)', 1),
                 ({"archivo": archive, "at": "ayer", "ok": True}, r'prueba\.json dañado \(hora no válida: "ayer"\)', 1)]
        p = StatusPlace(self)
        p.archives(("20260306-0030", 1000), ("20260307-0030", 1000))
        p.status(OK_RUN)
        for record, line, code in cases:
            with self.subTest(record=record):
                p.restore_result(record)
                got, out, _ = self.report(p)
                # After the block of the last run, before the archives.
                before = p.head() + "Última copia: 07/03/2026 00:30 (hace 12 h) · correcta\n" + OK_LINES
                after = "Copias guardadas: 2 (0.0 MB en total), de 06/03/2026 a 07/03/2026 00:30\n" + \
                    (VERDICT if code else "")
                self.assertTrue(out.startswith(before) and out.endswith(after), out)
                self.assertRegex(out[len(before):len(out) - len(after)],
                                 "^Última prueba de restauración: " + line + "\n$")
                self.assertEqual(got, code)

    def test_what_counts_as_a_problem(self):
        """Each case breaks one thing of a clinic whose backups work and names
        the line that says what."""
        def missing_dest(p):
            p.config(destino=os.path.join(p.root, "no-existe"))

        def no_archive(p):
            p.archives()

        def status(**over):
            def change(p):
                run = dict(OK_RUN, **over)
                p.status({k: v for k, v in run.items() if v is not None})
            return change

        def damaged_status(p):
            p.status('{"at": "2026-03-07T00:30:12", "status": "ok",')

        def unreadable_status(p):
            os.remove(os.path.join(p.state, "estado.json"))
            os.makedirs(os.path.join(p.state, "estado.json"))

        def full_disk(p):
            p.config(aviso_disco_pct=1)  # any disk in use is above it

        def failed_test(p):
            p.restore_result(dict(GOOD_TEST, ok=False))

        GOOD_TEST = {"archivo": "/copias/" + archive_names.nightly(2026, 3, 7, 0, 30), "at": "2026-03-07T02:41:09+01:00", "ok": True}
        cases = [(missing_dest, r"^Copias guardadas: ninguna \(la carpeta de las copias no existe\)$"),
                 (no_archive, r"^Copias guardadas: ninguna$"),
                 (status(at=None), r"^Última copia: \(sin hora\)  ⚠ HORA NO VÁLIDA EN estado\.json · correcta$"),
                 (status(at="2026-03-07 00:30:12"),
                  r"^Última copia: 2026-03-07 00:30:12  ⚠ HORA NO VÁLIDA EN estado\.json · correcta$"),
                 (status(at="2026-03-07T13:01:12"),
                  r"^Última copia: 07/03/2026 13:01 \(hace 0 h\)  ⚠ HORA EN EL FUTURO \(¿reloj cambiado\?\) · correcta$"),
                 (damaged_status, r"^Última copia: estado\.json dañado \(\[json\.exception"),
                 (unreadable_status, r"^Última copia: no se pudo leer estado\.json \("),
                 (full_disk, r"^  AVISO: el disco de las copias está al \d+% \(aviso desde el 1%\): "
                             r"libera espacio o cambia la retención$"),
                 (failed_test, r"^Última prueba de restauración: 07/03/2026 02:41 · FALLÓ \(" + re.escape(archive_names.nightly(2026, 3, 7, 0, 30)) + r"\)$")]
        for change, line in cases:
            with self.subTest(case=change.__name__ if change.__name__ != "change" else line):
                p = StatusPlace(self)
                p.archives(("20260306-0030", 1000), ("20260307-0030", 1000))
                p.status(OK_RUN)
                p.restore_result(GOOD_TEST)
                self.assertEqual(p.run().returncode, 0)  # the clinic before the case
                change(p)
                r = p.run()
                self.assertEqual((r.returncode, r.stderr), (1, ""))
                self.assertRegex(r.stdout, re.compile(line, re.M))
                self.assertTrue(r.stdout.startswith("HAY UN PROBLEMA: ") and r.stdout.endswith(VERDICT), r.stdout)

    def test_kept_archives(self):
        smaller = "  AVISO: la última copia mide menos de la mitad que la anterior. Avisa a tu técnico.\n"
        cases = [([("20260306-0030", 1000), ("20260307-0030", 499)],
                  "Copias guardadas: 2 (0.0 MB en total), de 06/03/2026 a 07/03/2026 00:30\n" + smaller, True),
                 ([("20260306-0030", 1000), ("20260307-0030", 500)],
                  "Copias guardadas: 2 (0.0 MB en total), de 06/03/2026 a 07/03/2026 00:30\n", False),
                 # The one before by the names' time, not by the file system's order or the status file.
                 ([("20260307-0030", 2500000), ("20260301-2359", 10), ("20260306-2359", 5000000)],
                  "Copias guardadas: 3 (7.2 MB en total), de 01/03/2026 a 07/03/2026 00:30\n", False),
                 ([("20260307-0030", 3145728)],
                  "Copias guardadas: 1 (3.0 MB en total), de 07/03/2026 a 07/03/2026 00:30\n", False),
                 # An archive named after now is not the newest: the size check passes it by.
                 ([("20260306-0030", 1000), ("20260307-0030", 499), ("20270101-0030", 2000)],
                  "Copias guardadas: 3 (0.0 MB en total), de 06/03/2026 a 07/03/2026 00:30\n"
                  + "  AVISO: 1 copia tiene fecha posterior a ahora (¿reloj adelantado?): " + archive_names.nightly(2027, 1, 1, 0, 30) + "\n" +
                  smaller, True)]
        p = StatusPlace(self)
        p.status(OK_RUN)
        with open(os.path.join(p.dest, archive_names.failed_check(archive_names.nightly(2026, 3, 7, 0, 31))), "wb") as f:
            f.write(b"not one of the kept archives")
        for archives, lines, problem in cases:
            with self.subTest(archives=archives):
                p.archives(*archives)
                code, out, disk = self.report(p)
                self.assertEqual(out, p.head() + "Última copia: 07/03/2026 00:30 (hace 12 h) · correcta\n" + OK_LINES +
                                 NO_TEST + lines + (VERDICT if problem else ""))
                self.assertEqual((code, disk), (1 if problem else 0, 1))

    def test_unset_disk_threshold_shows_the_one_in_force(self):
        p = StatusPlace(self)
        p.archives(("20260307-0030", 1000))
        p.status(OK_RUN)
        for pct in (0, -3):
            with self.subTest(pct=pct):
                p.config(aviso_disco_pct=pct)
                r = p.run()
                self.assertIn(" aviso de disco 80 %\n", r.stdout)
                self.assertIn(p.head().split("\n", 2)[2].split("Tarea")[0], r.stdout)

    def test_destination_missing_and_long_database_name(self):
        p = StatusPlace(self)
        p.config(destino=os.path.join(p.root, "no-existe"), databases=["GELITE_HISTORICO_2019"])
        p.dest = os.path.join(p.root, "no-existe")
        run = dict(OK_RUN, bases=[{"nombre": "GELITE_HISTORICO_2019", "bak_bytes": 1048576, "zip_bytes": 104858},
                                  {"nombre": "Radiografías", "bak_bytes": 52428800, "zip_bytes": 0}],
                   carpetas=[{"ruta": "C:\\Gesden\\Documentos", "archivos": 12, "bytes": 3145728}])
        p.status(run)
        code, out, disk = self.report(p)
        self.assertEqual(out, p.head(bases="GELITE_HISTORICO_2019") +
                         "Última copia: 07/03/2026 00:30 (hace 12 h) · correcta\n"
                         "  .bak 3.0 MB → zip 1.0 MB · verificada · 42 s\n"
                         "    GELITE_HISTORICO_2019 .bak     1.0 MB →     0.1 MB\n"
                         "    Radiografías   .bak    50.0 MB →     0.0 MB\n"
                         "    carpeta C:\\Gesden\\Documentos: 12 archivos, 3.0 MB\n" + NO_TEST +
                         "Copias guardadas: ninguna (la carpeta de las copias no existe)\n" + VERDICT)
        self.assertEqual((code, disk), (1, 0))

    def test_no_status_file_yet_or_a_damaged_one(self):
        p = StatusPlace(self)
        p.archives(("20260307-0030", 1000))
        kept = "Copias guardadas: 1 (0.0 MB en total), de 07/03/2026 a 07/03/2026 00:30\n"
        good = "  Última copia buena: 07/03/2026 00:30 \\(arcadel-20260307-0030\\.zip\\)\n"
        for text, lines in [(None, "Última copia: ninguna todavía\n"),
                            ("{no es json", r"Última copia: estado\.json dañado \(\[json\.exception\.parse_error\.101\]"
                                            r"\s+parse error(.|\n)+\)\n" + good),
                            ('{"at": 5}', r'Última copia: estado\.json dañado \(json: cannot unmarshal number into '
                                          r'field "at" of type string\)\n' + good)]:
            with self.subTest(text=text):
                if text is None:
                    if os.path.exists(os.path.join(p.state, "estado.json")):
                        os.remove(os.path.join(p.state, "estado.json"))
                else:
                    p.status(text)
                code, out, disk = self.report(p)
                self.assertTrue(out.startswith(p.head()) and out.endswith(NO_TEST + kept + VERDICT), out)
                self.assertRegex(out[len(p.head()):-len(NO_TEST + kept + VERDICT)], "^" + lines + "$")
                self.assertEqual((code, disk), (1, 1))

    def test_configuration_missing_or_damaged(self):
        p = StatusPlace(self)
        p.status(OK_RUN)
        os.remove(os.path.join(p.state, "config.json"))
        r = p.run()
        self.assertEqual((r.returncode, r.stdout),
                         (1, "HAY UN PROBLEMA: Arcadel no está instalado en este ordenador. Abre el instalador.\n"
                                 "Arcadel 0.3.1\n"
                                 "Arcadel no está configurado en este ordenador: abre el instalador de Arcadel (o ejecuta "
                                 "«arcadel configurar»).\n"))
        self.assertFalse(os.path.exists(os.path.join(p.records, "schtasks.calls")))
        p.write("config.json", "{roto")
        r = p.run()
        lines = r.stdout.splitlines()
        self.assertEqual((r.returncode, lines[:2]), (1, ["HAY UN PROBLEMA: no se puede leer la configuración. Avisa a tu "
                                                         "técnico.", "Arcadel 0.3.1"]))
        self.assertNotIn("Bases:", r.stdout)


# --- detectar -------------------------------------------------------------------------------------------------

SPANISH = ["Nombre de host", "Nombre de tarea", "Hora próxima ejecución", "Estado", "Modo de inicio de sesión",
           "Última hora de ejecución", "Último resultado", "Autor", "Tarea que se ejecutará", "Iniciar en"]
ENGLISH = ["HostName", "TaskName", "Next Run Time", "Status", "Logon Mode", "Last Run Time", "Last Result", "Author",
           "Task To Run", "Start In"]
ITALIAN = ["Nome host", "Nome attività", "Prossima esecuzione", "Stato", "Modalità di accesso", "Ultima esecuzione",
           "Ultimo risultato", "Autore", "Attività da eseguire", "Avvia in"]


def csv_listing(header, tasks):
    """A "schtasks /Query /FO CSV /V" listing, every field in quotes as it is (schtasks
    doubles no quote); the header comes again before each folder (None in tasks)."""
    def rec(fields):
        return ",".join('"%s"' % f for f in fields) + "\r\n"
    out = rec(header)
    for t in tasks:
        out += rec(header) if t is None else rec(["RECEPCION", t[0], "N/D", "Listo", "Interactivo", "N/D", "0",
                                                   "RECEPCION\\admin", t[1], "N/D"])
    return out


TASKS = [("\\Copia Gesden", "C:\\Scripts\\copia.cmd"),
         ("\\Arcadel", "C:\\ProgramData\\Arcadel\\arcadel.exe ahora"),
         None,
         ("\\Mantenimiento", 'sqlcmd -S .\\INFOMED -Q "BACKUP DATABASE GELITE TO DISK=\'C:\\TMP\\g.bak\'"'),
         ("\\Nocturna", "C:\\Tools\\limpiar.exe"),
         ("\\Copia Gesden", "C:\\Scripts\\copia.cmd")]
TASK_LINES = ("  Tareas programadas que parecen copias o de Gesden/Infomed:\n"
              "    \\Copia Gesden  →  C:\\Scripts\\copia.cmd\n"
              "    \\Mantenimiento  →  sqlcmd -S .\\INFOMED -Q \"BACKUP DATABASE GELITE TO DISK='C:\\TMP\\g.bak'\"\n")
TITLE = "¿Hace ya Gesden u otro programa copias de esta base de datos? (solo lectura)\n"
EXPRESS = "(Express: no tiene Agente SQL, no hay trabajos programados dentro de SQL Server)"


def history(n):
    """n rows, one a day from 2026-02-01 23:00: full backups, every fifth a log backup, the newest copy-only."""
    rows = []
    for day in range(1, n + 1):
        rows.append({"database_name": "GELITE", "type": "L" if day % 5 == 0 and day != n else "D", "is_copy_only": day == n,
                     "backup_finish_date": "2026-02-%02d 23:00:41" % day, "backup_size": day * 10485760 + 1048575,
                     "physical_device_name": "C:\\INFOMED\\BACKUP\\GELITE_%02d.bak" % day})
    return rows


def backup_files(drive_c, tz=TZ):
    """Files where Gesden usually keeps backups, on the drive C: of a Wine prefix,
    modified at the times of FILE_LINES in the time zone tz."""
    folder = os.path.join(drive_c, "INFOMED", "BACKUP")
    os.makedirs(folder)
    for day in range(1, 12):
        path = os.path.join(folder, "GELITE_%02d.bak" % day)
        with open(path, "wb") as f:
            f.write(b"\0" * (day * 1024))
        t = local_unix("2026-03-%02d 23:05" % day, tz)
        os.utime(path, (t, t))
    tmp = os.path.join(drive_c, "TMP")
    os.makedirs(os.path.join(tmp, "x.bak"))  # a folder: never listed
    for name, size, when in [("GELITE.BAK", 2621440, "2026-03-04 13:15"), ("notas.txt", 10, "2026-03-05 09:00"),
                             ("GDOC.7z", 524288, "2026-03-02 08:00")]:
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(b"\0" * size)
        t = local_unix(when, tz)
        os.utime(os.path.join(tmp, name), (t, t))


FILE_LINES = ("  Archivos de copia (.bak/.zip) en las carpetas habituales:\n" +
              "".join("    2026-03-%02d 23:05    0.0 MB  C:\\INFOMED\\BACKUP\\GELITE_%02d.bak\n" % (d, d)
                      for d in range(11, 3, -1)) +
              "    ... y 3 más en C:\\INFOMED\\BACKUP\n"
              "    2026-03-04 13:15    2.5 MB  C:\\TMP\\GELITE.BAK\n"
              "    2026-03-02 08:00    0.5 MB  C:\\TMP\\GDOC.7z\n")


def can_bind(port, kind):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class DetectTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="arcadel-detectar-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.prefix = os.path.join(self.root, "wine")
        self.drive_c = os.path.join(self.prefix, "drive_c")
        os.makedirs(self.drive_c)
        self.program_data = os.path.join(self.root, "ProgramData")

    def server(self, edition="Standard Edition (64-bit)", rows=(), failures=(), sysadmin=True, **kw):
        sc = {"instance": "INFOMED", "edition": edition, "backup_history": list(rows), "failures": list(failures),
              "logins": [{"name": WINDOWS_USER, "type": "U", "sysadmin": sysadmin}], "databases": [{"name": "GELITE"}]}
        srv = TestServer(sc, state_dir=tempfile.mkdtemp(prefix="sql-", dir=self.root), **kw)
        srv.start()
        self.addCleanup(srv.stop)
        return srv

    def detect(self, *args, listing=None, **env):
        records = os.path.join(self.root, "herramientas")
        full = dict(os.environ, ProgramData=self.program_data, WINEPREFIX=self.prefix, TZ=TZ, USERNAME=WINDOWS_USER,
                    **util.fake_tools_env(records))
        if listing is not None:
            full["FAKE_SCHTASKS_OUTPUT_QUERY"] = listing
        full.update(env)
        r = subprocess.run([util.NATIVE, "detectar"] + list(args), env=full, capture_output=True, text=True,
                           encoding="utf-8", timeout=120)
        self.assertFalse(os.path.exists(self.program_data), "detectar wrote into the state directory")
        return r

    def handlers(self, srv):
        return [s.get("handler") for s in srv.statements() if s.get("handler") not in ("set_option", "select_one")]

    def test_at_an_80_column_console(self):
        """The same report in an 80-column terminal: every line within 80 columns,
        the long ones (the history's paths, the tasks) going on under their indent."""
        srv = self.server(rows=history(20))
        backup_files(self.drive_c)
        env = dict(os.environ, ProgramData=self.program_data, WINEPREFIX=self.prefix, TZ=TZ, USERNAME=WINDOWS_USER,
                   FAKE_SCHTASKS_OUTPUT_QUERY=csv_listing(SPANISH, TASKS),
                   **util.fake_tools_env(os.path.join(self.root, "herramientas")))
        piped = self.detect("--servidor", "127.0.0.1,%d" % srv.port, listing=csv_listing(SPANISH, TASKS)).stdout
        self.assertTrue(any(len(line) > 80 for line in piped.splitlines()), piped)
        t = Terminal([util.NATIVE, "detectar", "--servidor", "127.0.0.1,%d" % srv.port], env)
        code, screen = t.finish()
        self.assertEqual(code, 0, "\n".join(screen))
        for line in screen:
            self.assertLessEqual(len(line), 80, line)
        # Nothing is lost: the words are those of the piped report.
        self.assertEqual(" ".join(" ".join(screen).split()), " ".join(piped.split()))

    def test_full_report(self):
        srv = self.server(rows=history(20) + [
            # NULL columns show empty, or 0 for the size; the oldest of all, so shown only when few rows
            {"database_name": None, "type": None, "is_copy_only": None, "backup_finish_date": "2026-02-01 00:00:00",
             "backup_size": None, "physical_device_name": None}])
        backup_files(self.drive_c)
        r = self.detect("--servidor", "127.0.0.1,%d" % srv.port, listing=csv_listing(SPANISH, TASKS))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        hist = "".join("    2026-02-%02d 23:00  GELITE       tipo %s  %4d MB  C:\\INFOMED\\BACKUP\\GELITE_%02d.bak\n"
                       % (d, "D COPY_ONLY" if d == 20 else "L" if d % 5 == 0 else "D", d * 10, d)
                       for d in range(20, 8, -1))
        self.assertTrue(hist.startswith("    2026-02-20 23:00  GELITE       tipo D COPY_ONLY   200 MB  "
                                        "C:\\INFOMED\\BACKUP\\GELITE_20.bak\n"
                                        "    2026-02-19 23:00  GELITE       tipo D   190 MB  "))
        self.assertIn("    2026-02-15 23:00  GELITE       tipo L   150 MB  ", hist)
        self.assertEqual(r.stdout, TITLE + "  Edición: Standard Edition (64-bit)   \n"
                         "  Últimas copias registradas en SQL Server (msdb):\n" + hist + TASK_LINES + FILE_LINES)
        # Only reads: the edition and the history, as the Windows user, in master.
        self.assertEqual(self.handlers(srv), ["edition", "history"])
        self.assertEqual({(s["login"], s["database"]) for s in srv.statements()}, {(WINDOWS_USER, "master")})

        # A few rows, one with NULL columns.
        srv.stop()
        srv = self.server(edition="Express Edition (64-bit)", rows=history(1) + [
            {"database_name": None, "type": None, "is_copy_only": None, "backup_finish_date": None,
             "backup_size": None, "physical_device_name": None}])
        r = self.detect("--servidor=127.0.0.1,%d" % srv.port, listing=csv_listing(ENGLISH, TASKS))
        self.assertEqual(r.stdout, TITLE + "  Edición: Express Edition (64-bit)   " + EXPRESS + "\n"
                         "  Últimas copias registradas en SQL Server (msdb):\n"
                         "    2026-02-01 23:00  GELITE       tipo D COPY_ONLY    10 MB  "
                         "C:\\INFOMED\\BACKUP\\GELITE_01.bak\n"
                         "                   tipo      0 MB  \n" + TASK_LINES + FILE_LINES)

    def test_nothing_recorded_nothing_found(self):
        srv = self.server(edition="Express Edition (64-bit)")
        r = self.detect("-servidor", "127.0.0.1,%d" % srv.port,
                        listing=csv_listing(ITALIAN, [("\\Arcadel", "arcadel.exe ahora"), ("\\Nocturna", "x.exe")]))
        self.assertEqual((r.returncode, r.stdout), (0, TITLE + "  Edición: Express Edition (64-bit)   " + EXPRESS + "\n"
                         "  Últimas copias registradas en SQL Server (msdb):\n"
                         "    (ninguna)\n"
                         "  Tareas programadas que parecen copias o de Gesden/Infomed:\n"
                         "    (ninguna)\n"
                         "  Archivos de copia (.bak/.zip) en las carpetas habituales:\n"
                         "    (ninguno)\n"))

    def test_the_backup_folders_of_every_version_and_of_the_registry(self):
        """An instance of 2008 R2 keeps its backups in MSSQL10_50.INFOMED; the registry names an
        instance's own backup folder, wherever it is."""
        def put(folder, name, when):
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(b"\0" * 1024)
            t = local_unix(when, TZ)
            os.utime(path, (t, t))
        put(os.path.join(self.drive_c, "Program Files", "Microsoft SQL Server", "MSSQL10_50.INFOMED", "MSSQL",
                         "Backup"), "GELITE.bak", "2026-03-03 22:00")
        put(os.path.join(self.drive_c, "Copias SQL"), "GDOC.bak", "2026-03-04 22:00")
        registry = os.path.join(self.root, "registro")
        sql = os.path.join(registry, "HKEY_LOCAL_MACHINE", "SOFTWARE", "Microsoft", "Microsoft SQL Server")
        for key, values in ((("Instance Names", "SQL"), {"INFOMED": "MSSQL15.INFOMED"}),
                            (("MSSQL15.INFOMED", "MSSQLServer"), {"BackupDirectory": "C:\\Copias SQL"})):
            os.makedirs(os.path.join(sql, *key))
            with open(os.path.join(sql, *key, "values.json"), "w") as f:
                json.dump(values, f)
        srv = self.server()
        r = self.detect("--servidor", "127.0.0.1,%d" % srv.port, listing=csv_listing(SPANISH, []),
                        ARCADEL_REGISTRY=registry)
        self.assertTrue(r.stdout.endswith(
            "  Archivos de copia (.bak/.zip) en las carpetas habituales:\n"
            "    2026-03-03 22:00    0.0 MB  C:\\Program Files\\Microsoft SQL Server\\MSSQL10_50.INFOMED\\MSSQL\\"
            "Backup\\GELITE.bak\n"
            "    2026-03-04 22:00    0.0 MB  C:\\Copias SQL\\GDOC.bak\n"), r.stdout)

    def test_server_and_scheduler_out_of_reach(self):
        backup_files(self.drive_c)
        down = "127.0.0.1,1"
        for env in ({"FAKE_SCHTASKS_EXIT_QUERY": "1"}, {"PATH": os.path.join(self.root, "vacio")}):
            with self.subTest(env=env):
                r = self.detect("--servidor", down, "sobrante", **env)
                self.assertEqual(r.returncode, 0)
                first, sql, technician, rest = r.stdout.split("\n", 3)
                self.assertEqual(first + "\n", TITLE)
                self.assertEqual(sql, "  SQL Server: no se pudo conectar con el usuario de Windows porque SQL Server no "
                                      "respondía.")
                self.assertRegex(technician, r"^    Para tu técnico: \S")
                self.assertEqual(rest, "  Tareas programadas que parecen copias o de Gesden/Infomed:\n"
                                       "    (no se pudo leer el Programador de tareas)\n" + FILE_LINES)

    def test_tasks_as_the_scheduler_writes_them(self):
        # A command that is a quoted path (any program under "Program Files") and a
        # name with quotes read as schtasks writes them, quotes not doubled.
        gcopia = '"C:\\Program Files\\Gesden\\GCopia.exe"'
        quoted = csv_listing(SPANISH, [("\\Copia GCopia", gcopia + " /todo"),
                                       ('\\Copia "de" noche', gcopia)]).split("\r\n", 1)[1]
        quoted_lines = ("    \\Copia GCopia  →  %s /todo\n"
                        "    \\Copia \"de\" noche  →  %s\n" % (gcopia, gcopia))
        # A field whose closing quote is missing: its line ends inside it, and it hides only its own task.
        unclosed = ('"RECEPCION","\\Copia rota","N/D","Listo","Interactivo","N/D","0","RECEPCION\\admin",'
                    '"C:\\copia.cmd","N/D\r\n')
        # A name with line breaks, in quotes.
        broken = csv_listing(SPANISH, [("\\Copia\r\nnocturna\n", "C:\\Scripts\\noche.cmd\r\n/todo")]).split("\r\n", 1)[1]
        listing = csv_listing(SPANISH, TASKS)
        head, rest = listing.split("\r\n", 1)
        night = "    \\Copia nocturna  →  C:\\Scripts\\noche.cmd /todo\n"
        for text, lines in [(head + "\r\n" + quoted + rest + unclosed + broken,
                             TASK_LINES.replace(":\n", ":\n" + quoted_lines, 1) + night +
                             "    (no se pudo leer una de las tareas)\n"),
                            (head + "\r\n" + unclosed + rest + unclosed + broken + unclosed, TASK_LINES + night +
                             "    (no se pudieron leer 3 de las tareas)\n")]:
            with self.subTest(unclosed=text.count("rota")):
                r = self.detect("--servidor", "127.0.0.1,1", listing=text)
                self.assertEqual(r.returncode, 0)
                tasks = r.stdout[r.stdout.index("  Tareas programadas"):r.stdout.index("  Archivos de copia")]
                self.assertEqual(tasks, lines)

    def test_history_refused(self):
        # A Windows user who may not read msdb, and an edition that does not come.
        failing = [{"statement": "^SELECT CAST", "action": "error", "number": 50000, "message": "sin edición"}]
        srv = self.server(failures=failing, rows=history(3), sysadmin=False)
        r = self.detect("--servidor", "127.0.0.1,%d" % srv.port, listing=csv_listing(SPANISH, TASKS))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, TITLE + "  Edición:    \n"
                         "  Historial de copias: no se pudo leer: mssql: The SELECT permission was denied on the "
                         "object 'backupset', database 'msdb', schema 'dbo'.\n" + TASK_LINES +
                         "  Archivos de copia (.bak/.zip) en las carpetas habituales:\n    (ninguno)\n")

    def test_options(self):
        r = self.detect("--nada")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        usage = ('Usage of detectar:\n  -servidor string\n    \tinstancia de SQL Server de Gesden '
                 '(default "localhost\\\\INFOMED")\n')
        self.assertEqual(r.stderr, "flag provided but not defined: -nada\n" + usage)
        r = self.detect("-h")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", usage))

    def test_default_server_is_localhost_infomed(self):
        if not can_bind(1434, socket.SOCK_DGRAM):
            self.skipTest("UDP port 1434 (SQL Server Browser) is taken")
        srv = self.server(edition="Developer Edition (64-bit)", browser_port=1434)
        r = self.detect(listing="")
        self.assertEqual(r.returncode, 0)
        self.assertIn("  Edición: Developer Edition (64-bit)   \n", r.stdout)
        self.assertEqual(self.handlers(srv), ["edition", "history"])


class WindowsBuildReportsTest(unittest.TestCase):
    """arcadel.exe under Wine: "estado" after a backup made by the Windows build,
    and "detectar" against the test SQL Server with backup files in the
    prefix's C:\\INFOMED\\BACKUP and C:\\TMP."""
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix-informes")
    PASSWORD = "Clave-de-las-copias-2026"

    def wine(self, *args, env=None):
        # Wine maps the host's time zone to a Windows one of its own choosing (not
        # always with the same summer time rules), except for UTC.
        full = dict(os.environ, WINEPREFIX=self.PREFIX, USER="recepcion", LOGNAME="recepcion", USERNAME="recepcion",
                    TZ="UTC")
        full.update(env or {})
        r = subprocess.run([util.WINE, util.WINDOWS] + list(args), env=full, capture_output=True, text=True,
                           encoding="utf-8", errors="replace", timeout=300)
        r.stdout = r.stdout.replace("\r\n", "\n")
        return r

    def clean(self):
        for name in ("INFOMED", "TMP", os.path.join("ProgramData", "Arcadel")):
            shutil.rmtree(os.path.join(self.drive_c, name), ignore_errors=True)

    def hand_made_state(self):
        """An empty state directory in a clean prefix, with its copias folder."""
        self.drive_c = os.path.join(self.PREFIX, "drive_c")
        self.clean()
        self.addCleanup(self.clean)
        state = os.path.join(self.drive_c, "ProgramData", "Arcadel")
        dest = os.path.join(state, "copias")
        os.makedirs(dest)
        return state, dest

    def test_status_after_a_backup_and_detection(self):
        self.drive_c = os.path.join(self.PREFIX, "drive_c")
        self.clean()
        self.addCleanup(self.clean)
        sc = gesden_scenario(backup_login=False, extra_logins=[{"name": "recepcion", "type": "U", "sysadmin": True}])
        sc["drives"] = {"C": self.drive_c, "Z": "/"}
        sc["edition"] = "Express Edition (64-bit)"
        sc["backup_history"] = history(2)
        with Clinic(sc, configured=False) as c:
            # The real disk's fullness is no part of this case.
            r = self.wine("configurar", "--servidor", c.server_text, "--sin-tarea", "--aviso", "100",
                          env={"COPIA_CONTRASENA": self.PASSWORD})
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
            r = self.wine("ahora")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
            state = os.path.join(self.drive_c, "ProgramData", "Arcadel")
            with open(os.path.join(state, "estado.json"), encoding="utf-8") as f:
                st = json.load(f)
            with open(os.path.join(state, "config.json"), encoding="utf-8") as f:
                self.assertIs(json.load(f)["sin_tarea"], True)
            [archive] = os.listdir(os.path.join(state, "copias"))

            r = self.wine("estado")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
            verdict, rest = split_verdict(r.stdout)
            self.assertEqual(verdict, "Todo bien: la copia de esta noche está hecha y comprobada.\n"
                             if not 8 <= datetime.datetime.now(datetime.timezone.utc).hour < 18 else
                             "Todo bien: la última copia, del %s, está hecha y comprobada.\n" %
                             datetime.datetime.strptime(st["at"], "%Y-%m-%dT%H:%M:%S").strftime("%d/%m/%Y %H:%M"))
            lines = [l for l in rest.splitlines(keepends=True) if not REAL_DISK_WARNING.match(l)]
            stamp = archive_names.time_of(archive)
            size = os.path.getsize(os.path.join(state, "copias", archive))
            # Wine's schtasks answers every /Query with success, so the task may show as installed.
            self.assertRegex(lines[3], r"^Tarea programada «Arcadel»: (instalada \(cada noche\)|NO instalada)\n$")
            self.assertEqual(lines[:3] + lines[4:5], [
                "Arcadel 0.3.1\n", "Bases: GDOC, GELITE, GRADIO · usuario copia_arcadel\n",
                "Copias en: C:\\ProgramData\\Arcadel\\copias · retención diarias:7,mensuales:6 · aviso de disco 100 %\n",
                "Última copia: %s (hace 0 h) · correcta\n" %
                datetime.datetime.strptime(st["at"], "%Y-%m-%dT%H:%M:%S").strftime("%d/%m/%Y %H:%M")])
            self.assertRegex(lines[5], r"^  \.bak \d+\.\d MB → zip \d+\.\d MB · verificada · \d+ s\n$")
            self.assertEqual([l.split()[0] for l in lines[6:9]], ["GDOC", "GELITE", "GRADIO"])
            self.assertEqual(lines[9], NO_TEST)
            self.assertEqual(lines[10], "Copias guardadas: 1 (%.1f MB en total), de %s a %s\n" % (
                size / 1048576, stamp.strftime("%d/%m/%Y"), stamp.strftime("%d/%m/%Y %H:%M")))
            self.assertRegex(lines[11], DISK)
            # The ledger the night began: the folder is all there is in the cloud yet.
            self.assertEqual(lines[12], "Google Drive (previsto): %.1f MB = carpeta %.1f MB + papelera 0.0 MB\n" % (
                size / 1048576, size / 1048576))
            self.assertEqual(len(lines), 13)

            backup_files(self.drive_c, "UTC")
            r = self.wine("detectar", "--servidor", c.server_text)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
            # The three copies of "ahora" are the newest in msdb, then the scripted ones.
            self.assertEqual(r.stdout.split("  Últimas copias")[0],
                             TITLE + "  Edición: Express Edition (64-bit)   " + EXPRESS + "\n")
            hist = r.stdout.split("(msdb):\n")[1].split("  Tareas")[0].splitlines()
            self.assertEqual(len(hist), 5)
            ours = re.compile(r"^    \d{4}-\d\d-\d\d \d\d:\d\d  (\w+) +tipo D COPY_ONLY     0 MB  "
                              r"C:\\ProgramData\\Arcadel\\temporal\\(\w+)-\d{8}-\d{4}\.bak$")
            found = [ours.match(line) for line in hist[:3]]
            self.assertTrue(all(found), hist)
            self.assertEqual(sorted(m.group(1) for m in found), ["GDOC", "GELITE", "GRADIO"])
            self.assertTrue(all(m.group(1) == m.group(2) for m in found), hist)
            self.assertEqual(hist[3:], ["    2026-02-02 23:00  GELITE       tipo D COPY_ONLY    20 MB  "
                                        "C:\\INFOMED\\BACKUP\\GELITE_02.bak",
                                        "    2026-02-01 23:00  GELITE       tipo D    10 MB  "
                                        "C:\\INFOMED\\BACKUP\\GELITE_01.bak"])
            # Wine's schtasks lists no task.
            self.assertTrue(r.stdout.endswith("  Tareas programadas que parecen copias o de Gesden/Infomed:\n"
                                              "    (ninguna)\n" + FILE_LINES), r.stdout)

    def test_status_problems_and_the_restore_test(self):
        """A state directory made by hand in the prefix (no backup needed): the
        last restore test and what counts as a problem, as arcadel.exe reads them."""
        state, dest = self.hand_made_state()
        # Wine's clock is the real one, in UTC here.
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        run_at = now - datetime.timedelta(hours=2)
        tested = now - datetime.timedelta(hours=1)
        archive = archive_names.nightly(run_at)
        for name, size in ((archive, 3000), ((run_at - datetime.timedelta(days=1)).strftime("arcadel-%Y%m%d-%H%M.zip"),
                                             3000)):
            with open(os.path.join(dest, name), "wb") as f:
                f.write(b"\0" * size)

        def write(name, record):
            with open(os.path.join(state, name), "w", encoding="utf-8") as f:
                f.write(record if isinstance(record, str) else json.dumps(record, ensure_ascii=False))

        def config(**over):
            cfg = {"sql_server": "localhost\\INFOMED", "sql_login": "copia_arcadel", "sql_password": "",
                   "databases": ["GELITE"], "destino": "C:\\ProgramData\\Arcadel\\copias",
                   "temporal": "C:\\ProgramData\\Arcadel\\temporal", "retencion": "diarias:7,mensuales:6",
                   "aviso_disco_pct": 100, "contrasena_copias": ""}
            cfg.update(over)
            write("config.json", cfg)

        run = {"at": run_at.strftime("%Y-%m-%dT%H:%M:%S"), "status": "ok", "bak_bytes": 3145728, "zip_bytes": 3000,
               "segundos": 4, "verificada": True, "bases": [{"nombre": "GELITE", "bak_bytes": 3145728, "zip_bytes": 3000}]}
        # Written with another offset, shown in local time.
        test = {"archivo": "C:\\ProgramData\\Arcadel\\copias\\" + archive,
                "at": (tested + datetime.timedelta(hours=2)).strftime("%Y-%m-%dT%H:%M:%S+02:00"), "ok": True}
        shown = tested.strftime("%d/%m/%Y %H:%M")
        cases = [("a good test", {}, "Última prueba de restauración: %s · correcta \\(%s\\)" % (shown, re.escape(archive)), 0),
                 ("a failed test", {"prueba": dict(test, ok=False)},
                  "Última prueba de restauración: %s · FALLÓ \\(%s\\)" % (shown, re.escape(archive)), 1),
                 ("no test yet", {"prueba": None}, "Última prueba de restauración: ninguna todavía", 0),
                 ("damaged estado.json", {"estado": '{"status": "ok"'}, r"Última copia: estado\.json dañado \(", 1),
                 ("status time ahead", {"estado": dict(run, at=(now + datetime.timedelta(hours=2)).strftime(
                     "%Y-%m-%dT%H:%M:%S"))}, r"Última copia: .* \(hace -2 h\)  ⚠ HORA EN EL FUTURO", 1),
                 ("destination missing", {"config": {"destino": "C:\\ProgramData\\Arcadel\\no-existe"}},
                  r"Copias guardadas: ninguna \(la carpeta de las copias no existe\)", 1),
                 ("disk above the threshold", {"config": {"aviso_disco_pct": 1}},
                  r"  AVISO: el disco de las copias está al \d+% \(aviso desde el 1%\): libera espacio", 1)]
        for what, change, line, code in cases:
            with self.subTest(what):
                config(**change.get("config", {}))
                write("estado.json", change.get("estado", run))
                prueba = change.get("prueba", test)
                if prueba is None:
                    if os.path.exists(os.path.join(state, "prueba.json")):
                        os.remove(os.path.join(state, "prueba.json"))
                else:
                    write("prueba.json", prueba)
                r = self.wine("estado")
                self.assertEqual(r.returncode, code, r.stdout + r.stderr[-3000:])
                self.assertRegex(r.stdout, re.compile("^" + line, re.M))
                self.assertEqual(r.stdout.endswith(VERDICT), code == 1, r.stdout)
                self.assertEqual(r.stdout.startswith("HAY UN PROBLEMA: "), code == 1, r.stdout)

    def test_status_task_line(self):
        """The task line as arcadel.exe reads the scheduler: Wine's schtasks
        answers every /Query with success; with it disabled the task is not
        found, a problem unless setup was told to make none."""
        state, dest = self.hand_made_state()
        run_at = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) - datetime.timedelta(hours=2)
        archive = archive_names.nightly(run_at)
        with open(os.path.join(dest, archive), "wb") as f:
            f.write(b"\0" * 3000)
        run = {"at": run_at.strftime("%Y-%m-%dT%H:%M:%S"), "status": "ok", "bak_bytes": 3000, "zip_bytes": 3000,
               "segundos": 4, "verificada": True}
        with open(os.path.join(state, "estado.json"), "w", encoding="utf-8") as f:
            json.dump(run, f)
        no_scheduler = {"WINEDLLOVERRIDES": "mscoree,mshtml=;schtasks.exe=d"}
        missing = "NO instalada\n  AVISO: sin ella no hay copia cada noche: abre otra vez el instalador.\n"
        cases = [({}, {}, "instalada (cada noche)\n", 0),
                 ({}, no_scheduler, missing, 1),
                 ({"sin_tarea": True}, no_scheduler, "NO instalada (se configuró con --sin-tarea)\n", 0)]
        for over, env, line, code in cases:
            with self.subTest(config=over, env=env):
                cfg = {"sql_server": "localhost\\INFOMED", "sql_login": "copia_arcadel", "sql_password": "",
                       "databases": ["GELITE"], "destino": "C:\\ProgramData\\Arcadel\\copias",
                       "temporal": "C:\\ProgramData\\Arcadel\\temporal", "retencion": "diarias:7,mensuales:6",
                       "aviso_disco_pct": 100, "contrasena_copias": ""}
                cfg.update(over)
                with open(os.path.join(state, "config.json"), "w", encoding="utf-8") as f:
                    json.dump(cfg, f)
                r = self.wine("estado", env=env)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr[-3000:])
                lines = ("Tarea programada «Arcadel»: " + line).splitlines(keepends=True)
                self.assertEqual(split_verdict(r.stdout)[1].splitlines(keepends=True)[3:3 + len(lines)], lines,
                                 r.stdout)
                self.assertEqual(r.stdout.endswith(VERDICT), code == 1, r.stdout)


if __name__ == "__main__":
    unittest.main()

"""The nightly backup ("arcadel ahora") end to end, through the real program,
against the test SQL Server."""
import datetime
import json
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from tests.e2e import util
from tests.e2e.clinic import (COPY_PASSWORD, LOGIN_PASSWORD, WINDOWS_USER, Clinic, Template, backup_like,
                              gesden_scenario, seven_zip)
from tests.e2e import names as archive_names

ARCHIVE = archive_names.NIGHTLY


TEMPLATE = Template(3 * 1024 * 1024)


def tearDownModule():
    TEMPLATE.remove()


def scenario(**kw):
    kw.setdefault("template", TEMPLATE.get())
    return gesden_scenario(**kw)


class NightlyBackupTest(unittest.TestCase):
    def assert_no_secrets(self, clinic, *extra_texts):
        texts = [clinic.log(), clinic.status_text()] + list(extra_texts)
        for name in clinic.staging_files():
            with open(os.path.join(clinic.staging, name), "rb") as f:
                texts.append(f.read().decode("utf-8", "replace"))
        for secret in (COPY_PASSWORD, LOGIN_PASSWORD):
            for t in texts:
                self.assertNotIn(secret, t)

    def test_one_database_opens_in_7zip_with_the_bytes_the_server_wrote(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, r.stderr)
            st = c.status()
            self.assertEqual(st["status"], "ok", st)
            self.assertTrue(st["verificada"])
            self.assertEqual(st["copias_guardadas"], 1)
            self.assertNotIn("error", st)
            [name] = c.archives()
            self.assertRegex(name, ARCHIVE)
            self.assertEqual(st["archivo"], os.path.join(c.dest, name))
            self.assertEqual(st["zip_bytes"], os.path.getsize(st["archivo"]))
            self.assertEqual([d["nombre"] for d in st["bases"]], ["GELITE"])
            self.assertEqual(c.staging_files(), [])
            # The log: start line, detail lines, summary, all echoed to the console too.
            messages = c.log_messages()
            self.assertEqual(messages[0], "copia empezada: GELITE")
            self.assertEqual(messages[1], "  BACKUP GELITE...")
            self.assertRegex(messages[2], r"^  BACKUP GELITE ok \(\d+\.\d MB\)$")
            self.assertRegex(messages[-1], r"^copia ok: .*arcadel-\d{8}-\d{4}\.zip, \.bak \d+\.\d MB → zip \d+\.\d MB "
                                           r"\(\d+%\), \d+ s, verificada$")
            self.assertIn("copia ok: ", r.stderr)

            self.assertEqual(seven_zip(["t", st["archivo"]], COPY_PASSWORD).returncode, 0)
            with tempfile.TemporaryDirectory() as out:
                x = seven_zip(["x", "-o" + out, st["archivo"]], COPY_PASSWORD)
                self.assertEqual(x.returncode, 0, x.stdout + x.stderr)
                self.assertEqual(sorted(os.listdir(out)), ["GELITE.bak", "LEEME.txt", "arcadel-manifiesto.json"])
                with open(os.path.join(out, "GELITE.bak"), "rb") as f:
                    bak = f.read()
                with open(TEMPLATE.get(), "rb") as f:
                    template = f.read()
                # What the server wrote: its header, the template, its checksum and end mark.
                self.assertEqual(len(bak), st["bases"][0]["bak_bytes"])
                self.assertTrue(bak.startswith(b"TSQLBAK1") and bak.endswith(b"TSQLEND1"))
                self.assertIn(template, bak)
                with open(os.path.join(out, "LEEME.txt"), "rb") as f:
                    leeme = f.read().decode("utf-8")
                self.assertTrue(leeme.startswith("Arcadel 0.3.1\r\nFecha: "))
                self.assertIn("GELITE.bak  %d bytes\r\n" % len(bak), leeme)
                self.assert_no_secrets(c, leeme)

    def test_three_databases_in_configuration_order(self):
        with Clinic(scenario(databases=("GRADIO", "GELITE", "GDOC")), databases=["GRADIO", "GELITE", "GDOC"]) as c:
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, c.log())
            listing = seven_zip(["l", "-slt", c.status()["archivo"]], COPY_PASSWORD).stdout
            paths = re.findall(r"^Path = (.+)$", listing, re.M)[1:]
            self.assertEqual(paths, ["GRADIO.bak", "GELITE.bak", "GDOC.bak", "LEEME.txt", "arcadel-manifiesto.json"])
            self.assertIn("Method = AES-256 Deflate", listing)

    def test_second_backup_failing_leaves_nothing(self):
        failing = [{"statement": "^BACKUP DATABASE", "database": "GDOC", "action": "error",
                    "errors": [{"number": 3201, "class": 16,
                                "message": "Cannot open backup device. Operating system error 112."},
                               {"number": 3013, "class": 16, "message": "BACKUP DATABASE is terminating abnormally."}]}]
        with Clinic(scenario(failures=failing, databases=("GELITE", "GDOC", "GRADIO")), databases=["GELITE", "GDOC", "GRADIO"]) as c:
            r = c.run("ahora")
            self.assertEqual(r.returncode, 1)
            st = c.status()
            self.assertEqual(st["status"], "error")
            self.assertTrue(st["error"].startswith("BACKUP GDOC (no_se_pudo_escribir_la_copia): "), st["error"])
            self.assertEqual([d["nombre"] for d in st["bases"]], ["GELITE"])
            self.assertEqual(st["bases"][0]["zip_bytes"], 0)
            self.assertFalse(st["verificada"])
            self.assertEqual(c.archives(), [])
            self.assertEqual(c.staging_files(), [])
            self.assertEqual(c.log_messages()[-1], "COPIA FALLIDA: " + st["error"])
            backups = [s for s in c.srv.statements() if s.get("text", "").startswith("BACKUP")]
            self.assertEqual(len(backups), 2)  # GRADIO was never started

    def test_unsafe_database_name_stops_before_its_backup(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE", "GE-LITE"]) as c:
            r = c.run("ahora")
            self.assertEqual(r.returncode, 1)
            st = c.status()
            self.assertEqual(st["error"], 'nombre de base no válido: "GE-LITE"')
            self.assertEqual(c.staging_files(), [])
            self.assertEqual(c.archives(), [])

    def test_no_databases_packs_folders_and_manifest(self):
        with Clinic(scenario()) as c:
            rx = os.path.join(c.root, "Rx")
            os.makedirs(os.path.join(rx, "2024"))
            for rel, data in (("a.jpg", b"a" * 100), ("2024/b.jpg", b"b" * 50)):
                with open(os.path.join(rx, rel), "wb") as f:
                    f.write(data)
            c.databases = []
            c.folders = [rx]
            c.write_config()
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, c.log())
            st = c.status()
            self.assertNotIn("bases", st)
            self.assertEqual(st["bak_bytes"], 150)
            self.assertEqual(st["carpetas"], [{"ruta": rx, "archivos": 2, "bytes": 150}])
            listing = seven_zip(["l", "-slt", st["archivo"]], COPY_PASSWORD).stdout
            self.assertEqual(re.findall(r"^Path = (.+)$", listing, re.M)[1:],
                             ["carpetas/Rx/2024/b.jpg", "carpetas/Rx/a.jpg", "LEEME.txt", "arcadel-manifiesto.json"])
            self.assertFalse([s for s in c.srv.statements() if "BACKUP" in s.get("text", "")])
            self.assertIn("  carpeta %s: 2 archivos, 0.0 MB" % rx, c.log_messages())

    def test_ratio_against_one_byte_when_nothing_was_backed_up(self):
        with Clinic(scenario(databases=())) as c:
            empty = os.path.join(c.root, "Vacia")
            os.makedirs(empty)
            c.databases = []
            c.folders = [empty]
            c.write_config()
            self.assertEqual(c.run("ahora").returncode, 0, c.log())
            st = c.status()
            self.assertNotIn("bak_bytes", st)
            self.assertIn("(%d%%)" % round(100.0 * st["zip_bytes"]), c.log_messages()[-1])

    def test_empty_copy_password_fails_before_connecting(self):
        with Clinic(scenario(), zip_password="") as c:
            r = c.run("ahora")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(c.status()["error"], "falta la contraseña de las copias: vuelve a ejecutar configurar")
            self.assertEqual(c.srv.statements("login"), [])

    def test_destination_on_another_file_system(self):
        dest = tempfile.mkdtemp(prefix="arcadel-dest-", dir="/dev/shm")
        try:
            with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"], dest=dest) as c:
                r = c.run("ahora")
                self.assertEqual(r.returncode, 0, c.log())
                self.assertEqual(len(c.archives()), 1)
                self.assertEqual([n for n in os.listdir(dest) if not ARCHIVE.match(n)], [])
                self.assertEqual(c.staging_files(), [])
                self.assertEqual(seven_zip(["t", c.status()["archivo"]], COPY_PASSWORD).returncode, 0)
        finally:
            subprocess.run(["rm", "-rf", dest])

    def test_unreadable_folder_files_give_a_warning(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"], unprivileged=True) as c:
            rx = os.path.join(c.root, "Rx")
            os.makedirs(rx)
            for name in ("a.jpg", "b.jpg", "c.jpg"):
                with open(os.path.join(rx, name), "wb") as f:
                    f.write(b"x" * 10)
            for name in ("a.jpg", "c.jpg"):
                os.chmod(os.path.join(rx, name), 0)
            if c.uid is not None:
                os.chown(rx, c.uid, c.uid)
            c.folders = [rx]
            c.write_config()
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, c.log())
            st = c.status()
            self.assertEqual(st["aviso"], "2 archivos de %s no se pudieron leer (¿abiertos?)" % rx)
            self.assertEqual(st["carpetas"], [{"ruta": rx, "archivos": 1, "bytes": 10, "omitidos": 2}])
            self.assertEqual(c.log_messages()[-1], "AVISO: " + st["aviso"])


class LostBackupTest(unittest.TestCase):
    """Ways in which a run could lose or hide a good archive."""

    def test_archives_dated_after_today_never_cost_the_runs_own(self):
        # (archives dated later, the warning's words for them)
        for count, words in [(8, "8 copias tienen fecha posterior a esta (¿reloj adelantado?); la retención no las "
                                 "borra ni las cuenta: "),
                             (1, "1 copia tiene fecha posterior a esta (¿reloj adelantado?); la retención no la "
                                 "borra ni la cuenta: ")]:
            with self.subTest(count=count), Clinic(scenario(databases=("GELITE",)), databases=["GELITE"], retention="todo") as c:
                # Real archives of those nights: the program's own, proved.
                later = [archive_names.nightly(2099, 1, d, 0, 30) for d in range(1, count + 1)]
                nights = [datetime.datetime(2020, 1, 1, 0, 30)] + [archive_names.time_of(n) for n in later]
                c.earlier_nights(*nights)
                c.retention = "diarias:7,mensuales:6"
                c.write_config()
                r = c.run("ahora")
                self.assertEqual(r.returncode, 0, c.log())
                st = c.status()
                self.assertEqual((st["status"], st["verificada"]), ("ok", True), st)
                self.assertTrue(os.path.exists(st["archivo"]))
                self.assertEqual(seven_zip(["t", st["archivo"]], COPY_PASSWORD).returncode, 0)
                self.assertEqual(c.archives(),
                                 sorted(later + [archive_names.nightly(2020, 1, 1, 0, 30), os.path.basename(st["archivo"])]))
                self.assertEqual(st["copias_guardadas"], count + 2)
                self.assertNotIn("borradas", st)
                # The only warning: no separator before it.
                self.assertEqual(st["aviso"], words + ", ".join(reversed(later)))

    def test_included_state_directory_does_not_pack_the_archives(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            os.makedirs(c.state, exist_ok=True)
            with open(os.path.join(c.state, "notas.txt"), "w") as f:
                f.write("notas de recepción")
            c.folders = [c.state]
            c.write_config()
            for run in (1, 2):
                r = c.run("ahora")
                self.assertEqual(r.returncode, 0, c.log())
            st = c.status()
            listing = seven_zip(["l", "-ba", "-slt", st["archivo"]], COPY_PASSWORD)
            entries = re.findall(r"^Path = (.*)$", listing.stdout, re.M)
            self.assertIn("carpetas/Arcadel/notas.txt", entries)
            self.assertIn("carpetas/Arcadel/config.json", entries)
            self.assertEqual([e for e in entries if e.startswith(("carpetas/Arcadel/copias/", "carpetas/Arcadel/temporal/"))],
                             [])
            skipped = [m for m in c.log_messages() if "no se incluye" in m]
            self.assertEqual(skipped, ["  carpeta %s: no se incluye %s (es donde Arcadel prepara y guarda las copias)"
                                       % (c.state, os.path.join(c.state, d)) for d in ("copias", "temporal")] * 2)

    def test_pruning_that_fails_keeps_what_was_done(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"], retention="todo") as c:
            earlier = c.earlier_nights(datetime.datetime(2020, 1, 1, 0, 30), datetime.datetime(2020, 1, 2, 0, 30))
            names = [os.path.basename(p) for p in reversed(earlier)]
            c.retention = "diarias:1"
            c.write_config()
            locked = os.path.join(c.dest, names[1])
            subprocess.run(["chattr", "+i", locked], check=True)  # "access denied", even for root
            try:
                r = c.run("ahora")
            finally:
                subprocess.run(["chattr", "-i", locked])
            self.assertEqual(r.returncode, 1)
            st = c.status()
            self.assertEqual((st["status"], st["verificada"]), ("error", True), st)
            self.assertTrue(st["error"].startswith("retención: "), st)
            self.assertEqual(st["borradas"], names[:1])
            self.assertNotIn("copias_guardadas", st)
            self.assertNotIn("disco_usado_pct", st)
            self.assertTrue(os.path.exists(st["archivo"]))

    def test_files_are_on_the_disk_before_each_rename(self):
        """A power cut must find every state file and archive whole: each is
        flushed before the rename that gives it its name, and the folder after."""
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            trace = os.path.join(c.root, "strace.txt")
            r = subprocess.run(["strace", "-f", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                c.native, "ahora"], env=c.env(), capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, c.log())
            with open(trace, encoding="utf-8", errors="replace") as f:
                calls = [re.sub(r"^\d+\s+", "", line) for line in f if not line.startswith("+++")]
            final = c.status()["archivo"]

            def index(pattern, after=-1):
                for i, call in enumerate(calls):
                    if i > after and re.search(pattern, call):
                        return i
                self.fail("no call matches %r after %d:\n%s" % (pattern, after, "".join(calls)))

            def rename_to(target, after=-1):
                return index(r'^rename(at2?)?\(.*"%s"' % re.escape(target), after)

            def synced(path):
                return r'^f(data)?sync\(\d+<%s>\)' % re.escape(path)

            # The status file: its data before the rename, the folder after.
            status = os.path.join(c.state, "estado.json")
            renamed = rename_to(status)
            self.assertLess(index(synced(status + ".tmp")), renamed)
            index(synced(c.state), after=renamed)
            # The archive: its data before it leaves the staging folder, the
            # destination folder after it arrives and after it takes its final name.
            moved = rename_to(archive_names.unchecked(final))
            self.assertLess(index(r'^f(data)?sync\(\d+<[^>]*\.partial>\)'), moved)
            named = rename_to(final, after=moved)
            self.assertLess(index(synced(c.dest), after=moved), named)
            index(synced(c.dest), after=named)


class ExpressLimitTest(unittest.TestCase):
    """SQL Server Express stops a database at 10 GB: after the backups the run
    asks the engine edition and warns about a database above 80 % of it."""
    WARNING = "GELITE ocupa 8.6 GB de los 10 GB que admite SQL Server Express: avisa a tu técnico."

    def test_a_database_near_the_limit_on_express(self):
        # What counts is GELITE's data files, as SQL Server gives them (not its backup, not its log).
        sc = scenario(databases=("GELITE", "GDOC"))
        sc["edition"] = "Express Edition (64-bit)"
        sc["databases"][0]["files"] = [
            {"logical": "GELITE", "physical": "C:\\INFOMED\\DATA\\GELITE.mdf", "type": "D",
             "size": 9234000000 // 8192 * 8192},
            {"logical": "GELITE_log", "physical": "C:\\INFOMED\\DATA\\GELITE_log.ldf", "type": "L", "size": 1 << 20}]
        with Clinic(sc) as c:
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, c.log())
            st = c.status()
            self.assertEqual((st["status"], st["sql_express"], st["limite_express_bytes"]), ("ok", True, 10 << 30), st)
            self.assertEqual(st["bases"][0]["datos_bytes"], 9234000000 // 8192 * 8192)
            self.assertEqual(st["aviso"], self.WARNING)  # GDOC is far below it
            self.assertEqual(c.log_messages()[-1], "AVISO: " + self.WARNING)
            # Asked by the backup login, once, after the backups.
            asked = [(s["login"], s["handler"]) for s in c.srv.statements()
                     if s.get("handler") in ("backup", "engine_edition")]
            self.assertEqual(asked, [("copia_arcadel", "backup")] * 2 + [("copia_arcadel", "engine_edition")])

            r = c.run("estado")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("\n  AVISO: " + self.WARNING + "\n", r.stdout)
            self.assertTrue(r.stdout.endswith("ESTADO: HAY UN PROBLEMA (ver arriba).\n"), r.stdout)

    def test_the_edition_decides_and_never_fails_the_run(self):
        refused = [{"statement": r"EngineEdition", "action": "error", "number": 229, "class": 14,
                    "message": "The SELECT permission was denied."}]
        # (edition, failures, "sql_express" recorded, log line)
        cases = [("Express Edition (64-bit)", [], True, None),
                 ("Standard Edition (64-bit)", [], False, None),
                 ("Express Edition (64-bit)", refused, False,
                  "  no se pudo saber la edición de SQL Server: mssql: The SELECT permission was denied.")]
        for edition, failures, express, line in cases:
            with self.subTest(edition=edition, failures=bool(failures)):
                sc = scenario(databases=("GELITE",), failures=failures)
                sc["edition"] = edition
                with Clinic(sc) as c:
                    r = c.run("ahora")
                    self.assertEqual(r.returncode, 0, c.log())
                    st = c.status()
                    self.assertEqual((st["status"], st.get("sql_express", False)), ("ok", express), st)
                    self.assertNotIn("aviso", st)
                    self.assertEqual(line in c.log_messages(), line is not None, c.log())
                    self.assertEqual(c.run("estado").returncode, 0)


class BackupCommandTest(unittest.TestCase):
    """The bookkeeping around a run: status file, interruptions, configuration."""

    def test_first_run_ever_and_interrupted_previous_run(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            self.assertEqual(c.run("ahora").returncode, 0)
            self.assertFalse(any("interrumpió" in m for m in c.log_messages()))
            self.assertNotIn("aviso", c.status())
            with open(os.path.join(c.state, "estado.json"), "w") as f:
                json.dump({"at": "2026-03-05T00:30:02", "status": "en_curso", "verificada": False}, f)
            self.assertEqual(c.run("ahora").returncode, 0)
            self.assertIn("COPIA FALLIDA: la copia empezada el 2026-03-05T00:30:02 se interrumpió sin terminar "
                          "(programa cerrado desde fuera)", c.log_messages())
            st = c.status()
            self.assertEqual(st["status"], "ok")
            self.assertEqual(st["aviso"], "la copia anterior (2026-03-05T00:30:02) se interrumpió")

    def test_previous_error_or_damaged_status_is_no_interruption(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            for previous in ('{"at": "2026-03-05T00:30:02", "status": "error", "verificada": false}', "{no es json"):
                with open(os.path.join(c.state, "estado.json"), "w") as f:
                    f.write(previous)
                if os.path.exists(os.path.join(c.state, "copia.log")):
                    os.remove(os.path.join(c.state, "copia.log"))
                self.assertEqual(c.run("ahora").returncode, 0)
                self.assertFalse(any("interrumpió" in m for m in c.log_messages()), previous)
                self.assertEqual(c.status()["status"], "ok")

    def test_missing_configuration_touches_nothing(self):
        with Clinic(scenario()) as c:
            os.remove(os.path.join(c.state, "config.json"))
            marker = '{"at": "2026-03-05T00:30:02", "status": "ok", "verificada": true}'
            with open(os.path.join(c.state, "estado.json"), "w") as f:
                f.write(marker)
            r = c.run("ahora")
            self.assertEqual(r.returncode, 2)
            self.assertEqual(c.status_text(), marker)
            self.assertEqual(c.log_messages(), ["Arcadel no está configurado en este ordenador: abre el instalador de Arcadel (o ejecuta «arcadel configurar»)."])
            self.assertEqual(sorted(os.listdir(c.state)), ["copia.log", "estado.json"])

    def test_unwritable_log_or_status_is_reported(self):
        # copia.log cannot be opened: the run still backs up, says so on its
        # standard error and in the status, and ends with 1.
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            os.makedirs(os.path.join(c.state, "copia.log"))
            r = c.run("ahora")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("AVISO: no se pudo abrir el registro %s" % os.path.join(c.state, "copia.log"), r.stderr)
            st = c.status()
            self.assertEqual((st["status"], st["verificada"]), ("ok", True))
            self.assertIn("no se pudo escribir el registro %s" % os.path.join(c.state, "copia.log"), st["aviso"])
        # estado.json cannot be replaced: the log says so, and the run ends with 1.
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            status = os.path.join(c.state, "estado.json")
            os.makedirs(os.path.join(status, "ocupado"))
            r = c.run("ahora")
            self.assertEqual(r.returncode, 1, c.log())
            messages = c.log_messages()
            self.assertTrue(any(m.startswith("AVISO: no se pudo escribir %s: " % status) for m in messages), messages)
            self.assertTrue(any(m.startswith("copia ok: ") for m in messages), messages)
            self.assertTrue(messages[-1].startswith("ERROR: no se pudo guardar el resultado en %s (la supervisión no "
                                                    "verá esta copia): " % status), messages)

    def test_empty_staging_setting_leaves_the_current_folder_alone(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            cfg = c.config()
            cfg["temporal"] = ""
            c.write_config(cfg)
            here = os.path.join(c.root, "aqui")
            os.makedirs(here)
            names = ["GELITE-20260305-0030.bak", "a.zip.partial", "deflate-1.tmp", "small-2.tmp"]
            for name in names:
                with open(os.path.join(here, name), "w") as f:
                    f.write("del usuario")
            r = subprocess.run([c.native, "ahora"], cwd=here, env=c.env(), capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(sorted(os.listdir(here)), sorted(names))
            self.assertTrue(c.status()["error"].startswith("carpeta : no se pudo crear la carpeta: la ruta está vacía"), c.status())

    def test_staging_made_again_keeps_the_service_right(self):
        account = "NT Service\\MSSQL$INFOMED"
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            cfg = c.config()
            cfg["cuenta_servicio_sql"] = account
            c.write_config(cfg)
            records = os.path.join(c.root, "herramientas")
            grant = [c.staging, "/grant", "*%s:(OI)(CI)M" % util.service_sid("MSSQL$INFOMED")]

            def icacls_calls():
                path = os.path.join(records, "icacls.calls")
                if not os.path.exists(path):
                    return []
                with open(path, encoding="utf-8") as f:
                    return [line.split("\t")[:-1] for line in f.read().splitlines()]

            self.assertFalse(os.path.exists(c.staging))
            r = c.run("ahora", **util.fake_tools_env(records))
            self.assertEqual(r.returncode, 0, c.log())
            self.assertEqual(icacls_calls(), [grant])
            self.assertIn("  carpeta temporal creada de nuevo, con permiso para el servicio de SQL Server (%s): %s"
                          % (account, c.staging), c.log_messages())
            # An existing staging folder keeps what it has.
            self.assertEqual(c.run("ahora", **util.fake_tools_env(records)).returncode, 0)
            self.assertEqual(icacls_calls(), [grant])
            # A refused right stops the run before SQL Server is asked to write there.
            shutil.rmtree(c.staging)
            r = c.run("ahora", FAKE_ICACLS_EXIT="5", FAKE_ICACLS_OUTPUT="Acceso denegado.\r\n",
                      **util.fake_tools_env(records))
            self.assertEqual(r.returncode, 1)
            self.assertEqual(c.status()["error"], "permiso del servicio de SQL Server (%s) sobre %s: icacls: terminó "
                                                  "con el código 5: Acceso denegado." % (account, c.staging))

    def test_a_second_run_waits_for_nobody_and_touches_nothing(self):
        slow = [{"statement": "^BACKUP DATABASE", "action": "delay", "seconds": 4}]
        with Clinic(scenario(failures=slow, databases=("GELITE",)), databases=["GELITE"]) as c:
            first = c.popen("ahora")
            deadline = time.time() + 30
            while time.time() < deadline and not any(m.startswith("  BACKUP GELITE...") for m in c.log_messages()):
                time.sleep(0.05)
            marker = c.status_text()
            self.assertIn("en_curso", marker)
            second = c.run("ahora")
            self.assertEqual(second.returncode, 1)
            self.assertIn("COPIA FALLIDA: ya hay otra copia en marcha", c.log())
            self.assertEqual(c.status_text(), marker)
            first.communicate(timeout=60)
            self.assertEqual(first.returncode, 0)
            self.assertEqual(c.status()["status"], "ok")
            self.assertFalse(os.path.exists(os.path.join(c.state, "copia.lock")))


class CrashSafetyTest(unittest.TestCase):
    """A run killed at any moment leaves a readable status, no incomplete
    archive under a final name, and a next run that cleans up and succeeds."""

    def kill_when(self, c, ready, timeout=120):
        p = c.popen("ahora")
        deadline = time.time() + timeout
        try:
            while time.time() < deadline:
                if ready():
                    break
                if p.poll() is not None:
                    self.fail("the run ended before the moment to kill it: " + c.log())
                time.sleep(0.005)
            else:
                self.fail("the moment to kill never came: " + c.log())
        finally:
            p.send_signal(signal.SIGKILL)
            p.communicate()

    def check_aftermath(self, c):
        st = c.status()  # complete JSON
        self.assertEqual(st["status"], "en_curso")
        for name in c.archives():
            if ARCHIVE.match(name):
                self.assertEqual(seven_zip(["t", os.path.join(c.dest, name)], COPY_PASSWORD).returncode, 0, name)
        leftovers = c.staging_files() + [n for n in c.archives() if not ARCHIVE.match(n)]
        r = c.run("ahora")
        self.assertEqual(r.returncode, 0, c.log())
        messages = c.log_messages()
        self.assertTrue(any(m.startswith("COPIA FALLIDA: la copia empezada el %s" % st["at"]) for m in messages))
        for name in leftovers:
            self.assertIn("  borrado resto de una copia interrumpida: " + name, messages)
        self.assertEqual(c.staging_files(), [])
        self.assertEqual([n for n in c.archives() if not ARCHIVE.match(n)], [])
        self.assertEqual(c.status()["status"], "ok")

    def test_killed_during_a_slow_backup(self):
        slow = [{"statement": "^BACKUP DATABASE", "action": "delay", "seconds": 30, "times": 1}]
        with Clinic(scenario(failures=slow, databases=("GELITE",)), databases=["GELITE"]) as c:
            self.kill_when(c, lambda: "  BACKUP GELITE..." in c.log_messages())
            self.check_aftermath(c)

    def test_killed_while_packing_a_large_database(self):
        with tempfile.TemporaryDirectory() as tmp:
            big = os.path.join(tmp, "grande.bin")
            backup_like(big, 160 * 1024 * 1024, seed=3)
            with Clinic(scenario(template=big, databases=("GELITE",)), databases=["GELITE"]) as c:
                def packing():
                    partial = [n for n in c.staging_files() if n.endswith(".partial")]
                    try:
                        return any(os.path.getsize(os.path.join(c.staging, n)) > 4 << 20 for n in partial)
                    except OSError:
                        return False
                self.kill_when(c, packing)
                self.check_aftermath(c)

    def test_killed_while_copying_to_another_file_system(self):
        with tempfile.TemporaryDirectory() as tmp:
            big = os.path.join(tmp, "ruido.bin")
            with open(big, "wb") as f:
                f.write(random.Random(5).randbytes(120 * 1024 * 1024))
            dest = tempfile.mkdtemp(prefix="arcadel-dest-", dir="/dev/shm")
            try:
                with Clinic(scenario(template=big, databases=("GELITE",)), databases=["GELITE"], dest=dest) as c:
                    self.kill_when(c, lambda: any(n.endswith(".tmp") for n in os.listdir(dest)))
                    self.assertEqual(c.archives(), [n for n in c.archives() if n.endswith(".tmp")])
                    self.check_aftermath(c)
            finally:
                subprocess.run(["rm", "-rf", dest])


class BackupInProcessTest(unittest.TestCase):
    """Steps that only the run's own hooks can reach (progress, a check or a
    pruning that fails), in tests/backup_live_test.cpp."""

    def test_backup_live_gtests(self):
        with Clinic(scenario(), unprivileged=True) as c:
            tests = util.TESTS
            if c.uid is not None:
                tests = shutil.copy(tests, os.path.join(c.root, "bin"))
            env = c.env(ARCADEL_TEST_SQL=c.server_text, TMPDIR=c.root)
            r = util.run_gtests("BackupLive.*", env, exe=tests, preexec_fn=c.preexec())
            self.assertEqual(r.returncode, 0, r.stdout[-6000:] + r.stderr[-2000:])
            self.assertNotIn("SKIPPED", r.stdout)


if __name__ == "__main__":
    unittest.main()

"""Runs broken on purpose, the cases of the fault campaign (tests/faults) that
found faults: each must end in a clear error and a state from which the next
run recovers."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from tests.e2e import util
from tests.e2e.clinic import LOGIN, WINDOWS_USER, Clinic, backup_like, gesden_scenario, seven_zip
from tests.e2e.wineclinic import WINDOWS_LOGINS, WineClinic
from tests.e2e import names as archive_names

PASSWORD = "Clave-de-las-copias-2026"


class InterruptedSetupTest(unittest.TestCase):
    """Setup changes the login's password on the server before it writes the
    configuration; a setup that stops in between must not break the nightly
    backup that worked before it."""

    def setup_cmd(self, c, failures=None):
        env = c.env(**util.fake_tools_env(os.path.join(c.root, "herramientas")))
        env.update({"USERDOMAIN": "RECEPCION", "COPIA_CONTRASENA": PASSWORD})
        # The real disk's fullness is no part of these cases.
        return [c.native, "configurar", "--servidor", c.server_text, "--sin-tarea", "--aviso", "100"], env

    def login_password(self, c):
        [login] = [l for l in c.srv.state()["logins"] if l["name"] == LOGIN]
        return login["password"]

    def config(self, c):
        with open(os.path.join(c.state, "config.json"), encoding="utf-8") as f:
            return json.load(f)

    def test_killed_after_the_login_changed(self):
        # The user statement for GDOC waits: by then the login has its new
        # password and the new configuration is not written yet.
        rule = {"statement": "^USE \\[GDOC\\]", "login": WINDOWS_USER, "action": "delay", "seconds": 60,
                "times": 1}
        with Clinic(gesden_scenario(databases=("GELITE", "GDOC"), failures=[rule])) as c:
            old = self.login_password(c)
            argv, env = self.setup_cmd(c)
            p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 30
                while self.login_password(c) == old and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertNotEqual(self.login_password(c), old, "setup never changed the login")
            finally:
                p.send_signal(signal.SIGKILL)
                p.wait()
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, c.log())
            st = c.status()
            self.assertEqual(st["status"], "ok")
            self.assertIn("la última configuración no terminó: vuelve a ejecutar «arcadel configurar»", st["aviso"])
            # The next setup finishes, and its configuration needs nothing set aside.
            r = subprocess.run(argv, env=env, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            cfg = self.config(c)
            self.assertNotIn("sql_password_nueva", cfg)
            self.assertEqual(c.unseal(cfg["sql_password"]), self.login_password(c))
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, c.log())
            self.assertNotIn("aviso", c.status())

    def test_user_statement_failing_after_the_login_changed(self):
        rule = {"statement": "^USE \\[GDOC\\]", "login": WINDOWS_USER, "action": "error", "number": 916,
                "class": 14, "message": "The server principal is not able to access the database.", "times": 1}
        with Clinic(gesden_scenario(databases=("GELITE", "GDOC"), failures=[rule])) as c:
            argv, env = self.setup_cmd(c)
            r = subprocess.run(argv, env=env, capture_output=True, text=True)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("ERROR creando el usuario de copias:", r.stdout)
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, c.log())


class DroppedConnectionTest(unittest.TestCase):
    def test_row_count_dropped_then_the_test_goes_on_and_cleans_up(self):
        # The server drops the connection at the first row count of the restored copy.
        rule = {"statement": "^SELECT COUNT_BIG", "database": "GELITE_PRUEBA_COPIA", "login": WINDOWS_USER,
                "action": "drop", "times": 1}
        with Clinic(gesden_scenario(databases=("GELITE", "GDOC"), failures=[rule])) as c:
            self.assertEqual(c.run("ahora").returncode, 0, c.log())
            r = c.run("restaurar-prueba")
            self.assertEqual(r.returncode, 1, r.stdout)
            lines = r.stdout.splitlines()
            [pacientes] = [l for l in lines if l.strip().startswith("Pacientes")]
            self.assertTrue(pacientes.endswith("no se pudo contar"), pacientes)
            # The rest runs on a new connection: the other counts, the drop, GDOC's check.
            self.assertEqual(sum(1 for l in lines if l.endswith(" igual")), 5, r.stdout)
            self.assertIn("  Base de prueba GELITE_PRUEBA_COPIA borrada.", lines)
            self.assertIn("  GDOC.bak: RESTORE VERIFYONLY correcto", lines)
            self.assertEqual(lines[-1], "RESULTADO: la prueba de restauración FALLÓ (ver arriba).")
            self.assertNotIn("gelite_prueba_copia", [d["name"].lower() for d in c.srv.state()["databases"]])
            self.assertEqual(c.staging_files(), [])


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class HeldArchiveTest(unittest.TestCase):
    """An archive that passed its check but could not take its final name (an antivirus
    held it longer than the renames wait) is no leftover: the next run names it, also
    when that run fails itself."""

    def leave_unnamed(self, c, status):
        """The archive of a good run put back under its unchecked name, estado.json as the
        run left it; returns the archive's final path."""
        self.assertEqual(c.run("ahora").returncode, 0, c.log())
        final = c.status()["archivo"]
        os.rename(final, archive_names.unchecked(final))
        record = dict(status, at=c.status()["at"], archivo=archive_names.unchecked(final))
        with open(os.path.join(c.state, "estado.json"), "w", encoding="utf-8") as f:
            json.dump(record, f)
        return final

    def test_the_next_run_names_a_verified_archive_and_deletes_an_unverified_one(self):
        held = {"status": "error", "verificada": True,
                "error": "copiar a X: no se pudo renombrar X.comprobando a X: Sharing violation."}
        killed = {"status": "en_curso", "verificada": False}
        for record, kept in ((held, True), (killed, False)):
            with self.subTest(record=record["status"]), \
                    Clinic(gesden_scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
                final = self.leave_unnamed(c, record)
                name = os.path.basename(final)
                # The next run fails before it makes an archive of its own.
                c.databases = ["GELITE", "mal-nombre"]
                c.write_config()
                self.assertEqual(c.run("ahora").returncode, 1, c.log())
                messages = c.log_messages()
                if kept:
                    self.assertEqual(c.archives(), [name])
                    self.assertEqual(seven_zip(["t", final], c.zip_password).returncode, 0)
                    self.assertIn("  la copia anterior estaba comprobada y ahora tiene su nombre: " + name, messages)
                else:
                    self.assertEqual(c.archives(), [])
                    self.assertIn("  borrado resto de una copia interrumpida: %s" % archive_names.unchecked(name), messages)


class WindowsHeldArchiveTest(unittest.TestCase):
    """arcadel.exe under Wine while another Windows process holds the new archive open
    without delete sharing during its check and final rename: a hold of 1 s is ridden out;
    one of 10 s ends the run with the error, and the next run names the archive."""
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix")

    def test_archive_held_at_its_final_rename(self):
        with tempfile.TemporaryDirectory() as tmp:
            template = os.path.join(tmp, "plantilla.bin")
            backup_like(template, 6 << 20)  # read back for a few tenths of a second, inside the short hold
            sc = gesden_scenario(databases=("GELITE",), template=template, extra_logins=WINDOWS_LOGINS)
            with WineClinic(sc, self.PREFIX, databases=["GELITE"], zip_password=PASSWORD) as c:
                held = os.path.join(tmp, "retenida.txt")
                pattern = c.win_dest + "\\*" + archive_names.UNCHECKED

                holder = c.hold(pattern, 1000, held)
                self.addCleanup(holder.kill)
                r = c.run("ahora")
                holder.wait(60)
                with open(held, encoding="utf-8") as f:
                    self.assertIn("abierto", f.read())
                self.assertEqual(r.returncode, 0, c.log())
                st = c.status()
                self.assertEqual((st["status"], st["verificada"]), ("ok", True), st)

                holder = c.hold(pattern, 10000, held)
                self.addCleanup(holder.kill)
                r = c.run("ahora")
                holder.wait(60)
                self.assertEqual(r.returncode, 1, c.log())
                st = c.status()
                unnamed = st["archivo"]
                self.assertEqual((st["status"], st["verificada"]), ("error", True), st)
                self.assertTrue(unnamed.endswith(".zip" + archive_names.UNCHECKED), st)
                self.assertTrue(st["error"].startswith("copiar a %s: no se pudo renombrar %s a " % (c.win_dest, unnamed)), st)
                self.assertIn("COPIA FALLIDA: " + st["error"], c.log_messages())
                checked = digest(c.host(unnamed))

                # The next run fails too, and still the archive takes its name.
                c.databases = ["GELITE", "mal-nombre"]
                c.write_config()
                self.assertEqual(c.run("ahora").returncode, 1, c.log())
                final = c.host(unnamed[:-len(archive_names.UNCHECKED)])
                self.assertEqual(digest(final), checked)
                self.assertEqual(seven_zip(["t", final], PASSWORD).returncode, 0)
                self.assertEqual([n for n in os.listdir(c.dest) if not n.endswith(".zip")], [])


if __name__ == "__main__":
    unittest.main()

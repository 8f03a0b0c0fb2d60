"""Runs broken on purpose, the cases of the fault campaign (tests/faults) that
found faults: each must end in a clear error and a state from which the next
run recovers."""
import json
import os
import signal
import subprocess
import time
import unittest

from tests.e2e import util
from tests.e2e.clinic import LOGIN, WINDOWS_USER, Clinic, gesden_scenario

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


if __name__ == "__main__":
    unittest.main()

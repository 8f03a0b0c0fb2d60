"""The program's SQL Server client layer against the test SQL Server, through
the real ODBC driver: the native build, and the Windows build under Wine."""
import os
import socket
import subprocess
import tempfile
import unittest

from tests.e2e import util
from tests.sqlserver.harness import TestServer

WINDOWS_USER = "arcadel_test_user"

SCENARIO = {
    "instance": "INFOMED",
    "logins": [
        {"name": WINDOWS_USER, "type": "U", "sysadmin": True},
        {"name": "copia", "type": "S", "password": "Clave.Copia.1"},
        {"name": "lector", "type": "S", "password": "Clave.Lector.1"},
        {"name": "lento", "type": "S", "password": "Clave.Lento.1"},
        {"name": "desactivado", "type": "S", "password": "Clave.Des.1", "disabled": True},
    ],
    "databases": [
        {"name": "GELITE", "tables": {"Pacientes": 10},
         "files": [{"logical": "GELITE", "physical": "C:\\INFOMED\\DATA\\GELITE.mdf", "type": "D", "size": 268435456},
                   {"logical": "GELITE_log", "physical": "C:\\INFOMED\\DATA\\GELITE_log.ldf", "type": "L",
                    "size": 67108864}],
         "users": [{"name": "copia", "login": "copia", "roles": ["db_backupoperator", "db_denydatawriter"]},
                   {"name": "lector", "login": "lector",
                    "permissions": [{"state": "DENY", "permission": "SELECT"}]}]},
        {"name": "GDOC"},
        {"name": "Gesden Antigua"},
        {"name": "1Datos"},
        {"name": "L" * 64},
        {"name": "M" * 65},
        {"name": "GELITE_2019", "state": "OFFLINE"},
        {"name": "Restaurando", "state": "RESTORING"},
        {"name": "GELITE_PRUEBA_COPIA"},
    ],
    "failures": [
        {"statement": "IS_SRVROLEMEMBER", "login": "lento", "action": "delay", "seconds": 30},
        {"statement": "dm_server_services", "login": "lector", "action": "error", "number": 3110, "class": 14,
         "message": "User does not have permission to RESTORE database."},
    ],
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_bind(port, kind):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class DbLayerTest(unittest.TestCase):
    def run_gtests(self, env, windows=False):
        full = dict(os.environ, USERNAME=WINDOWS_USER, **env)
        if windows:
            cmd = [util.WINE, os.path.join(util.ROOT, "build", "windows", "arcadel_tests.exe")]
        else:
            cmd = [os.path.join(util.ROOT, "build", "native", "arcadel_tests")]
        r = subprocess.run(cmd + ["--gtest_filter=DbLive.*", "--gtest_color=no"], env=full, capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout[-6000:] + r.stderr[-2000:])
        return r.stdout

    def test_native_client(self):
        with tempfile.TemporaryDirectory() as staging:
            use_default = can_bind(1433, socket.SOCK_STREAM) and can_bind(1434, socket.SOCK_DGRAM)
            port = 1433 if use_default else 0
            browser = 1434 if use_default else None
            with TestServer(SCENARIO, port=port, browser_port=browser) as srv:
                env = {"ARCADEL_TEST_SQL": "127.0.0.1,%d" % srv.port,
                       "ARCADEL_TEST_SQL_DOWN": "127.0.0.1,%d" % free_port(),
                       "ARCADEL_TEST_SQL_STAGING": staging}
                if use_default:
                    env["ARCADEL_TEST_SQL_TEXTS"] = ";".join(
                        [".", "", "(local)", "(LOCAL)\\INFOMED", ".\\INFOMED", "\\INFOMED", "localhost\\",
                         "localhost\\INFOMED"])
                out = self.run_gtests(env)
                self.assertNotIn("SKIPPED", out.split("PASSED")[-1] if use_default else "")
                self.assertTrue(os.path.exists(os.path.join(staging, "GELITE.bak")))

    def test_windows_build_reads_a_query_under_wine(self):
        with tempfile.TemporaryDirectory() as staging:
            with TestServer(SCENARIO) as srv:
                env = {"ARCADEL_TEST_SQL": "127.0.0.1,%d" % srv.port,
                       "ARCADEL_TEST_SQL_DOWN": "127.0.0.1,%d" % free_port(),
                       "ARCADEL_TEST_SQL_STAGING": staging}
                full = dict(os.environ, USERNAME=WINDOWS_USER, **env)
                cmd = [util.WINE, os.path.join(util.ROOT, "build", "windows", "arcadel_tests.exe"),
                       "--gtest_filter=DbLive.QueriesWithParametersAndTypedReads", "--gtest_color=no"]
                r = subprocess.run(cmd, env=full, capture_output=True, text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stdout[-4000:] + r.stderr[-2000:])
                self.assertIn("[  PASSED  ] 1 test", r.stdout)


if __name__ == "__main__":
    unittest.main()

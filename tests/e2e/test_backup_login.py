"""checkBackupLogin (tests/backup_login_live_test.cpp) against the test SQL
Server: the logins of this scenario have the rights that each case needs."""
import os
import unittest

from tests.e2e import util
from tests.sqlserver.harness import TestServer

ROLES = ["db_backupoperator", "db_denydatawriter"]
COUNT_RIGHTS = [{"state": "GRANT", "permission": "VIEW DATABASE STATE"},
                {"state": "GRANT", "permission": "VIEW DEFINITION"}]

CHECK_SCENARIO = {
    "instance": "INFOMED",
    "logins": [{"name": name, "type": "S", "password": "Clave.%s.1" % name, "sysadmin": name in ("copia_admin",
                                                                                                  "copia_vacio")}
               for name in ("copia_bien", "copia_admin", "copia_dueno", "copia_mezcla", "copia_falla", "copia_vacio",
                            "copia_sin_contar")],
    "databases": [
        {"name": "GELITE", "users": [
            {"name": "copia_bien", "roles": ROLES, "permissions": COUNT_RIGHTS},
            {"name": "copia_dueno", "roles": ROLES, "permissions": COUNT_RIGHTS},
            {"name": "copia_sin_contar", "roles": ROLES},
            {"name": "copia_mezcla", "roles": ["db_datawriter"],
             "permissions": [{"state": "DENY", "permission": "BACKUP DATABASE"}]},
            {"name": "copia_falla", "roles": ["db_datawriter", "db_backupoperator"]}]},
        {"name": "GDOC", "users": [
            {"name": "copia_bien", "roles": ROLES},
            {"name": "copia_dueno", "roles": ["db_owner", "db_datawriter"]},
            {"name": "copia_mezcla", "roles": []},
            {"name": "copia_falla", "roles": []}]},
    ] + [{"name": name, "users": [{"name": "copia_bien", "roles": ROLES}, {"name": "copia_falla", "roles": ROLES}]}
         for name in ("GRADIO", "GFOTO", "GCAJA")],
    "failures": [{"statement": "HAS_PERMS_BY_NAME", "database": "GRADIO", "login": "copia_falla", "action": "error",
                  "number": 50000, "class": 16, "message": "Fallo de prueba en GRADIO."}],
}


class CheckBackupLoginTest(unittest.TestCase):
    """checkBackupLogin in tests/backup_login_live_test.cpp, against this scenario."""

    def test_backup_login_live_gtests(self):
        with TestServer(CHECK_SCENARIO) as srv:
            env = dict(os.environ, ARCADEL_TEST_SQL="127.0.0.1,%d" % srv.port)
            r = util.run_gtests("BackupLoginLive.*", env)
            self.assertEqual(r.returncode, 0, r.stdout[-6000:] + r.stderr[-2000:])
            self.assertNotIn("SKIPPED", r.stdout)
            self.assertIn("[  PASSED  ] 4 tests", r.stdout)
            statements = srv.statements()
            # Only reads, and a name that would end its brackets was never sent.
            self.assertEqual({s["handler"] for s in statements},
                             {"server_properties", "is_sysadmin", "use", "rights", "view_rights"})
            self.assertFalse([s for s in statements if "DROP" in s["text"]])
            # No databases: the version (which forms to use) and the server-role query alone.
            self.assertEqual([s["handler"] for s in statements if s["login"] == "copia_vacio"],
                             ["server_properties", "is_sysadmin"])
            # The failing third database ended the check: nothing was asked of the last two.
            visited = [s["text"] for s in statements if s["login"] == "copia_falla" and s["handler"] == "use"]
            # (GELITE twice: its rights, then the rights to count its rows)
            self.assertEqual(visited, ["USE [GELITE]", "USE [GELITE]", "USE [GDOC]", "USE [GRADIO]"])

if __name__ == "__main__":
    unittest.main()

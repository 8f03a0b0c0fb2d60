"""Every SQL Server a clinic runs, through the real program against the test
SQL Server playing each release (scenario key "version"): setup, the nightly
backup and the restore test on each supported version with the forms that
version has, and a clear refusal where the program cannot work. One test per
row of the README's table of supported versions."""
import json
import os
import subprocess
import unittest

from tests.e2e import util
from tests.e2e.clinic import LOGIN, Template, gesden_scenario
from tests.e2e.test_setup import SetupClinic

TEMPLATE = Template(64 * 1024)


def tearDownModule():
    TEMPLATE.remove()


def server(version, **kw):
    sc = gesden_scenario(databases=("GELITE", "GDOC"), template=TEMPLATE.get(), backup_login=False)
    sc["version"] = version
    sc.update(kw)
    return sc


class SupportedVersionsTest(unittest.TestCase):
    def setup_backup_and_test(self, version, **kw):
        """Setup, tonight's backup and the restore test on that release; the clinic and its statements."""
        c = SetupClinic(server(version, **kw), databases=["GELITE", "GDOC"])
        c.__enter__()
        self.addCleanup(c.__exit__, None, None, None)
        r = c.setup()
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        r = c.run("ahora")
        self.assertEqual(r.returncode, 0, c.log())
        st = c.status()
        self.assertEqual((st["status"], st["verificada"]), ("ok", True), st)
        self.assertNotIn("aviso", st)
        r = c.run("restaurar-prueba")
        self.assertEqual(r.returncode, 0, r.stdout)
        return c, [s for s in c.srv.statements() if s.get("handler")]

    def test_every_supported_release(self):
        # (version, the form the user batch takes, the role check of the rights proof)
        cases = [
            ("10.0.6000.29", "role_member_proc", "IS_MEMBER"),      # 2008 SP4
            ("10.50.6000.34", "role_member_proc", "IS_MEMBER"),     # 2008 R2 SP3
            ("11.0.7001.0", "add_member", "IS_ROLEMEMBER"),         # 2012 SP4
            ("13.0.6300.2", "add_member", "IS_ROLEMEMBER"),         # 2016 SP3
            ("16.0.4003.1", "add_member", "IS_ROLEMEMBER"),         # 2022
        ]
        for version, member_form, role_check in cases:
            with self.subTest(version):
                c, statements = self.setup_backup_and_test(version)
                handlers = {s["handler"] for s in statements if s.get("login") != LOGIN}
                self.assertIn(member_form, handlers)
                self.assertNotIn({"role_member_proc": "add_member", "add_member": "role_member_proc"}[member_form],
                                 handlers)
                rights = [s["text"] for s in statements if s["handler"] == "rights"]
                self.assertTrue(rights and all(role_check + "(" in t for t in rights), rights)
                # The login has both roles in every database, whatever form gave them.
                for db in c.srv.state()["databases"]:
                    if db["name"] in ("GELITE", "GDOC"):
                        [user] = [u for u in db["users"] if u["name"] == LOGIN]
                        self.assertEqual(sorted(user["roles"]), ["db_backupoperator", "db_denydatawriter"])

    def test_a_recovery_on_2008_r2(self):
        # Before 2012 a session's database is sys.sysprocesses.dbid, and the backup login's user
        # goes back to its roles through sp_addrolemember.
        c, _ = self.setup_backup_and_test("10.50.6000.34")
        before = len(c.srv.statements())
        r = subprocess.run([c.native, "recuperar"], env=c.env(**util.fake_tools_env(c.records)), input="RECUPERAR\n",
                           capture_output=True, text=True, encoding="utf-8", timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("RESULTADO: Gesden recuperado de la copia del ", r.stdout)
        handlers = {s.get("handler") for s in c.srv.statements()[before:]}
        self.assertIn("processes", handlers)
        self.assertNotIn("sessions", handlers)

    def test_2008_r2_before_sp1_takes_the_service_account_from_the_registry(self):
        # sys.dm_server_services came with 2008 R2 SP1: the service's own registry entry tells.
        c = SetupClinic(server("10.50.1600.1"), databases=["GELITE", "GDOC"])
        c.__enter__()
        self.addCleanup(c.__exit__, None, None, None)
        registry = os.path.join(c.root, "registro")
        key = os.path.join(registry, "HKEY_LOCAL_MACHINE", "SYSTEM", "CurrentControlSet", "Services", "MSSQL$INFOMED")
        os.makedirs(key)
        with open(os.path.join(key, "values.json"), "w") as f:
            json.dump({"ObjectName": "NT AUTHORITY\\NETWORK SERVICE"}, f)
        r = c.setup(ARCADEL_REGISTRY=registry)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertEqual(c.calls("icacls"), [[c.staging, "/grant", "*S-1-5-20:(OI)(CI)M"]])
        self.assertEqual(c.saved()["cuenta_servicio_sql"], "NT AUTHORITY\\NETWORK SERVICE")
        self.assertNotIn("service_account", {s.get("handler") for s in c.srv.statements()})


class RefusedServersTest(unittest.TestCase):
    def refused(self, sc, words):
        with SetupClinic(sc) as c:
            r = c.setup()
            self.assertEqual(r.returncode, 1, r.stdout.decode())
            text = r.stdout.decode()
            self.assertIn(words, text)
            # Nothing was changed on the server.
            self.assertFalse([s for s in c.srv.statements() if s.get("handler") in ("login", "create_user")])
            self.assertFalse(os.path.exists(c.config_path()))

    def test_sql_server_2005(self):
        self.refused(server("9.00.5000.00"), "ERROR: esta instancia es SQL Server 2005 (9.00.5000.00), y Arcadel "
                                             "necesita SQL Server 2008 o posterior.")

    def test_windows_logins_only(self):
        self.refused(server("15.0.2000.5", integrated_security_only=True),
                     "ERROR: esta instancia de SQL Server solo admite usuarios de Windows")


class ExpressLimitTest(unittest.TestCase):
    def test_the_limit_of_each_version_counts_the_data_files(self):
        gb = 1 << 30

        def pages(n):  # a file holds whole 8 KB pages
            return int(n) // 8192 * 8192
        # (version, data file bytes, log bytes, the warning's words or None)
        cases = [
            ("10.0.6000.29", pages(3.5 * gb), 1 << 20, "GELITE ocupa 3.5 GB de los 4 GB que admite SQL Server Express"),
            ("16.0.4003.1", pages(3.5 * gb), 1 << 20, None),
            ("16.0.4003.1", pages(8.7 * gb), 1 << 20, "GELITE ocupa 8.7 GB de los 10 GB que admite SQL Server Express"),
            # a large log does not count
            ("16.0.4003.1", 2 * gb, 20 * gb, None),
        ]
        for version, data, log, words in cases:
            with self.subTest(version=version, data=data, log=log):
                sc = gesden_scenario(databases=("GELITE",), template=TEMPLATE.get())
                sc.update({"version": version, "edition": "Express Edition (64-bit)"})
                sc["databases"][0]["files"] = [
                    {"logical": "GELITE", "physical": "C:\\INFOMED\\DATA\\GELITE.mdf", "type": "D", "size": data},
                    {"logical": "GELITE_log", "physical": "C:\\INFOMED\\DATA\\GELITE_log.ldf", "type": "L",
                     "size": log}]
                with SetupClinic(sc, databases=["GELITE"], configured=True) as c:
                    r = c.run("ahora")
                    self.assertEqual(r.returncode, 0, c.log())
                    st = c.status()
                    self.assertEqual(st["bases"][0]["datos_bytes"], data)
                    if words:
                        self.assertIn(words, st["aviso"])
                    else:
                        self.assertNotIn("aviso", st)
                    self.assertEqual(c.run("estado").returncode, 1 if words else 0)


if __name__ == "__main__":
    unittest.main()

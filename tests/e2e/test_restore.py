"""The restore test ("arcadel restaurar-prueba") end to end, through the real
program, against the test SQL Server: archives made by "arcadel ahora" (or, for
names the program never writes, by the test tool arcadel_zipwrite)."""
import datetime
import getpass
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from tests.e2e import util
from tests.sqlserver.harness import TestServer
from tests.e2e.clinic import (COPY_PASSWORD, LOGIN, LOGIN_PASSWORD, TABLES, Clinic, Template, backup_like, damage,
                              gesden_scenario, seven_zip)
from tests.e2e import names as archive_names

SCRATCH = "GELITE_PRUEBA_COPIA"
ORDER = ["Pacientes", "DCitas", "TtosMed", "Presu", "PresuTto", "PagoCli"]
PASSED = "RESULTADO: la copia se puede restaurar. La base de prueba ya está borrada; Gesden no se ha tocado.\n"
FAILED = "RESULTADO: la prueba de restauración FALLÓ (ver arriba).\n"
# A test that never got to judge the archive.
NOT_DONE = "RESULTADO: la prueba no se ha podido hacer (%s): la copia no se ha probado.\n"
# What the test says of an archive without a list of contents (made here by hand, as earlier versions made them).
OLDER = "AVISO: copia de una versión anterior: sus nombres no se pueden comprobar.\n"
BUSY = "ERROR: ya hay una copia o una prueba en marcha en este ordenador; vuelve a probar cuando termine.\n"
ZIPWRITE = os.path.join(util.ROOT, "build", "native", "arcadel_zipwrite")
ASCII_PASSWORD = "clave-de-la-clinica-2026"

TEMPLATE = Template(512 * 1024)


def tearDownModule():
    TEMPLATE.remove()


def scenario(gelite=None, gdoc=None, **kw):
    """The clinic's server; gelite and gdoc update those databases' entries."""
    kw.setdefault("template", TEMPLATE.get())
    kw.setdefault("databases", ("GELITE", "GDOC"))
    sc = gesden_scenario(**kw)
    for name, extra in (("GELITE", gelite), ("GDOC", gdoc)):
        for d in sc["databases"]:
            if d["name"] == name and extra:
                d.update(extra)
    return sc


RECEPTION_RULE = ("Arcadel se instala y se usa desde el usuario de Windows que se queda abierto en recepción. Ese "
                  "usuario tiene que ser administrador (sysadmin) del SQL Server de Gesden y, mientras se instala, "
                  "administrador de este ordenador.")


def mb(n):
    return "%.1f MB" % (n / 1048576)


def table_line(table, copy, live, mark):
    return "    %-10s %8d / %-8d %s\n" % (table, copy, live, mark)


def gelite_block(bak_bytes, lines=None, integrity=None):
    """What a sound restore and comparison of GELITE prints."""
    if lines is None:
        lines = [table_line(t, TABLES[t], TABLES[t], "igual") for t in ORDER]
    return ("  GELITE.bak descifrado y descomprimido: %s\n" % mb(bak_bytes) +
            "  GELITE restaurada como GELITE_PRUEBA_COPIA en 0 s\n" +
            "  Comparación de filas (copia / Gesden ahora):\n" + "".join(lines) +
            (integrity or "") +
            "  Base de prueba GELITE_PRUEBA_COPIA borrada.\n")


def scratch_files(staging):
    """The files of a scratch database that a restore test made in staging."""
    return [{"logical": "GELITE", "physical": os.path.join(staging, SCRATCH + "_0.mdf"), "type": "D"},
            {"logical": "GELITE_log", "physical": os.path.join(staging, SCRATCH + "_1.ldf"), "type": "L"}]


def zipwrite(archive, password, entries):
    """An encrypted archive with the given (name, file) entries."""
    args = [ZIPWRITE, archive] + ["%s=%s" % e for e in entries]
    subprocess.run(args, input=password + "\n", text=True, check=True, capture_output=True)


class RestoreTestBase(unittest.TestCase):
    def restore(self, c, *args, **env):
        r = c.run("restaurar-prueba", *args, **env)
        self.assertEqual(r.stderr, "")
        return r

    def result_sizes(self, c):
        """The .bak sizes of the last run, by database."""
        return {d["nombre"]: d["bak_bytes"] for d in c.status()["bases"]}

    def backup(self, c):
        r = c.run("ahora")
        self.assertEqual(r.returncode, 0, c.log())
        return c.status()

    def result(self, c):
        """prueba.json: its three keys in order (two more for a test that could not judge
        the archive), or None when it was not written."""
        path = os.path.join(c.state, "prueba.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            text = f.read()
        pairs = json.loads(text, object_pairs_hook=list)
        self.assertIn([k for k, _ in pairs], (["archivo", "at", "ok"], ["archivo", "at", "ok", "juzgada", "motivo"]))
        self.assertEqual(text, json.dumps(dict(pairs), indent=2, ensure_ascii=False))
        return dict(pairs)

    def assert_result(self, c, archive, ok, not_judged=None):
        """not_judged: why the test could not judge the archive, when it could not."""
        res = self.result(c)
        self.assertIsNotNone(res, "prueba.json was not written")
        self.assertEqual((res["archivo"], res["ok"]), (archive, ok))
        self.assertEqual(res.get("motivo"), not_judged)
        self.assertEqual(res.get("juzgada", True), not_judged is None)
        at = datetime.datetime.fromisoformat(res["at"].replace("Z", "+00:00"))
        self.assertIsNotNone(at.utcoffset())
        self.assertLess(abs((datetime.datetime.now(datetime.timezone.utc) - at).total_seconds()), 120)
        return res

    def wait_for(self, ready, proc, timeout=30):
        deadline = time.time() + timeout
        while not ready():
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                self.fail("the moment never came: %s" % proc.communicate())
            time.sleep(0.02)

    def own_statements(self, c):
        """The statements of the restore test (the backup runs log in as the backup login)."""
        return [s for s in c.srv.statements() if s.get("login") != LOGIN]

    def assert_live_only_read(self, c):
        """Every statement of the restore test that works on the live database
        is a row count; everything that writes works on the scratch database."""
        stmts = self.own_statements(c)
        live = [s for s in stmts if (s.get("target") or "").lower() == "gelite"]
        self.assertEqual({s["handler"] for s in live}, {"count_rows"})
        for s in stmts:
            if s["handler"] in ("restore", "single_user", "drop_database", "checkdb"):
                self.assertEqual(s["target"], SCRATCH, s)

    def assert_clean(self, c):
        """No decrypted backup, no scratch files, no scratch database, no lock."""
        self.assertEqual([n for n in c.staging_files() if n != "ocupado"], [])
        self.assertNotIn(SCRATCH.lower(), [d["name"].lower() for d in c.srv.state()["databases"]])
        self.assertFalse(os.path.exists(os.path.join(c.state, "copia.lock")))


class RestoreTestTest(RestoreTestBase):
    def test_newest_archive_restored_compared_and_verified(self):
        with Clinic(scenario(), databases=["GELITE", "GDOC"]) as c:
            st = self.backup(c)
            archive = st["archivo"]
            sizes = {d["nombre"]: d["bak_bytes"] for d in st["bases"]}
            # The newest by the time in its name, not by the file's time; names
            # that are not archives of the program do not count.
            for name in (archive_names.nightly(2020, 1, 1, 0, 0), "arcadel-20991231-2359.ZIP", archive_names.nightly(2099, 12, 31, 23, 59) + ".tmp"):
                path = os.path.join(c.dest, name)
                with open(path, "wb") as f:
                    f.write(b"no es una copia")
                os.utime(path, (time.time() + 86400, time.time() + 86400))
            r = self.restore(c, TZ="Europe/Madrid")
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertEqual(r.stdout, "Probando la copia: %s\n" % archive + gelite_block(sizes["GELITE"]) +
                             "  GDOC.bak descifrado y descomprimido: %s\n" % mb(sizes["GDOC"]) +
                             "  GDOC.bak: RESTORE VERIFYONLY correcto\n" + PASSED)
            res = self.assert_result(c, archive, True)
            self.assertRegex(res["at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0[12]:00$")
            self.assert_clean(c)
            self.assert_live_only_read(c)
            [restore] = [s for s in self.own_statements(c) if s["handler"] == "restore"]
            self.assertEqual(restore["text"], "RESTORE DATABASE @P1 FROM DISK = @P2 WITH RECOVERY, CHECKSUM, "
                                              "MOVE @P3 TO @P4, MOVE @P5 TO @P6")
            self.assertEqual(restore["params"], {
                "@p1": SCRATCH, "@p2": os.path.join(c.staging, "prueba-GELITE.bak"),
                "@p3": "GELITE", "@p4": os.path.join(c.staging, "GELITE_PRUEBA_COPIA_0.mdf"),
                "@p5": "GELITE_log", "@p6": os.path.join(c.staging, "GELITE_PRUEBA_COPIA_1.ldf")})
            [verify] = [s for s in self.own_statements(c) if s["handler"] == "verifyonly"]
            self.assertEqual(verify["params"], {"@p1": os.path.join(c.staging, "prueba-GDOC.bak")})
            # The backup login never does the restore test's work.
            self.assertEqual([s for s in c.srv.statements() if s.get("login") == LOGIN and
                              s["handler"] in ("restore", "verifyonly", "count_rows")], [])

    def test_only_gelite_with_a_second_data_file_and_the_integrity_check(self):
        files = [{"logical": "GELITE", "physical": "C:\\INFOMED\\DATA\\GELITE.mdf", "type": "D", "size": 8 << 20},
                 {"logical": "GELITE_log", "physical": "C:\\INFOMED\\DATA\\GELITE_log.ldf", "type": "L",
                  "size": 1 << 20},
                 {"logical": "GELITE_imagenes", "physical": "D:\\INFOMED\\GELITE_2.ndf", "type": "D",
                  "size": 4 << 20}]
        with Clinic(scenario(gelite={"files": files}, databases=("GELITE",))) as c:
            st = self.backup(c)
            block = gelite_block(st["bases"][0]["bak_bytes"])
            r = self.restore(c)
            self.assertEqual((r.returncode, r.stdout), (0, "Probando la copia: %s\n" % st["archivo"] + block + PASSED))
            [restore] = [s for s in self.own_statements(c) if s["handler"] == "restore"]
            self.assertEqual([restore["params"]["@p%d" % i] for i in range(3, 9)], [
                "GELITE", os.path.join(c.staging, "GELITE_PRUEBA_COPIA_0.mdf"),
                "GELITE_log", os.path.join(c.staging, "GELITE_PRUEBA_COPIA_1.ldf"),
                "GELITE_imagenes", os.path.join(c.staging, "GELITE_PRUEBA_COPIA_2.ndf")])
            self.assertNotIn("checkdb", [s["handler"] for s in self.own_statements(c)])

            r = self.restore(c, "--integridad")
            self.assertEqual((r.returncode, r.stdout), (0, "Probando la copia: %s\n" % st["archivo"] + gelite_block(
                st["bases"][0]["bak_bytes"], integrity="  Integridad (DBCC CHECKDB): correcta\n") + PASSED))
            self.assert_result(c, st["archivo"], True)
            [check] = [s for s in self.own_statements(c) if s["handler"] == "checkdb"]
            self.assertEqual(check["text"], "DBCC CHECKDB ([GELITE_PRUEBA_COPIA]) WITH NO_INFOMSGS")
            self.assert_clean(c)

    def test_damage_that_only_the_integrity_check_finds(self):
        with Clinic(scenario(gelite={"consistency_errors": 2}, databases=("GELITE",))) as c:
            st = self.backup(c)
            self.assertEqual(self.restore(c).returncode, 0)
            r = self.restore(c, "-integridad")
            self.assertEqual(r.returncode, 1, r.stdout)
            [line] = [l for l in r.stdout.splitlines() if "Integridad" in l]
            self.assertTrue(line.startswith("  Integridad (DBCC CHECKDB): ERRORES: mssql: Table error: "), line)
            self.assertIn("CHECKDB found 0 allocation errors and 2 consistency errors in database "
                          "'GELITE_PRUEBA_COPIA'.", line)
            self.assertTrue(r.stdout.endswith("  Base de prueba GELITE_PRUEBA_COPIA borrada.\n" + FAILED))
            self.assert_result(c, st["archivo"], False)
            self.assert_clean(c)

    def test_live_database_changed_since_the_backup(self):
        live = dict(TABLES, DCitas=TABLES["DCitas"] + 3)
        del live["PagoCli"]
        in_backup = dict(TABLES)
        del in_backup["Presu"]
        with Clinic(scenario(gelite={"tables": live, "backup_tables": in_backup}, databases=("GELITE",))) as c:
            st = self.backup(c)
            r = self.restore(c)
            self.assertEqual(r.returncode, 1)
            lines = [table_line("Pacientes", 1520, 1520, "igual"),
                     # what the night counted while it backed up is not in the copy
                     "    DCitas        48211 / 48214    DISTINTO de lo que tenía al copiarse\n",
                     table_line("TtosMed", 9312, 9312, "igual"),
                     "    Presu             0 / 2210     no se pudo contar\n",
                     table_line("PresuTto", 7705, 7705, "igual"),
                     "    PagoCli       15020 / 0        no se pudo contar\n"]
            self.assertEqual(r.stdout, "Probando la copia: %s\n" % st["archivo"] +
                             gelite_block(st["bases"][0]["bak_bytes"], lines) + FAILED)
            self.assert_result(c, st["archivo"], False)
            self.assert_clean(c)
            self.assert_live_only_read(c)

    def test_wrong_password_and_damaged_archive_stop_at_the_first_backup(self):
        with Clinic(scenario(), databases=["GELITE", "GDOC"]) as c:
            archive = self.backup(c)["archivo"]
            c.zip_password = "otra contraseña distinta"
            c.write_config()
            r = self.restore(c)
            self.assertEqual((r.returncode, r.stdout), (1, "Probando la copia: %s\n" % archive +
                                                        "ERROR descifrando arcadel-manifiesto.json: contraseña incorrecta\n" + FAILED))
            self.assert_result(c, archive, False)
            self.assertEqual(c.staging_files(), [])

            # Damage in the middle of the first entry: decrypted bytes were
            # written before the damage showed, and they do not stay.
            c.zip_password = COPY_PASSWORD
            c.write_config()
            damage(archive)
            r = self.restore(c)
            self.assertEqual(r.returncode, 1)
            lines = r.stdout.splitlines(True)
            self.assertEqual(lines[0], "Probando la copia: %s\n" % archive)
            self.assertTrue(lines[1].startswith("ERROR descifrando GELITE.bak: "), r.stdout)
            # GDOC is tested all the same; the verdict names what cannot be read.
            self.assertEqual(lines[2:], ["  GDOC.bak descifrado y descomprimido: %s\n" % mb(self.result_sizes(c)["GDOC"]),
                                         "  GDOC.bak: RESTORE VERIFYONLY correcto\n",
                                         "RESULTADO: la copia está dañada: GELITE.bak no se puede leer entera (ver "
                                         "arriba).\n"])
            self.assert_result(c, archive, False)
            self.assertEqual(c.staging_files(), [])
            self.assertEqual([s["handler"] for s in self.own_statements(c) if "RESTORE" in s["text"]],
                             ["headeronly", "verifyonly"])

    def test_archive_without_database_backups(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            leeme = os.path.join(c.root, "LEEME.txt")
            with open(leeme, "w") as f:
                f.write("Arcadel\r\n")
            archive = os.path.join(c.root, "solo-carpetas.zip")
            zipwrite(archive, c.zip_password, [("carpetas/Radiografias/antigua.bak", leeme), ("LEEME.txt", leeme)])
            r = c.run("restore-test", "-archivo=" + archive)
            self.assertEqual((r.returncode, r.stdout), (1, "Probando la copia: %s\n" % archive + OLDER +
                                                        "  GELITE: no está en la copia\n" + FAILED))
            self.assert_result(c, archive, False)
            self.assertEqual([s["handler"] for s in self.own_statements(c)], ["is_sysadmin", "user_databases"])

            # A configuration without databases still wants at least one backup.
            cfg = c.config()
            cfg["databases"] = None
            c.write_config(cfg)
            r = c.run("restore-test", "-archivo=" + archive)
            self.assertEqual((r.returncode, r.stdout), (1, "Probando la copia: %s\n" % archive +
                                                        "AVISO: GELITE está en SQL Server pero no entra en las "
                                                        "copias: abre el instalador otra vez (o «arcadel configurar») "
                                                        "para añadirla.\n" + OLDER +
                                                        "  la copia no tiene ninguna copia de base de datos\n" +
                                                        FAILED))

    def test_entry_names_never_form_a_path(self):
        with Clinic(scenario(databases=("GELITE",)), zip_password=ASCII_PASSWORD) as c:
            st = self.backup(c)
            extracted = os.path.join(c.root, "extraida")
            x = seven_zip(["e", "-o" + extracted, st["archivo"], "GELITE.bak"], ASCII_PASSWORD)
            self.assertEqual(x.returncode, 0, x.stdout + x.stderr)
            bak = os.path.join(extracted, "GELITE.bak")
            archive = os.path.join(c.root, "hostil.zip")
            hostile = ["x\\..\\..\\..\\fuera.bak", "C:fuera.bak", "\u00d1and\u00fa.bak", "GDOC .bak", "-.bak", ".bak",
                       "GDOC\r\nRESULTADO: la copia se puede restaurar.bak"]
            zipwrite(archive, ASCII_PASSWORD, [(n, bak) for n in hostile] + [("../fuera.bak", bak),
                                                                             ("GELITE.bak", bak)])
            r = self.restore(c, "--archivo", archive)
            self.assertEqual(r.returncode, 1)
            # Shown as they are, but for the one that would print a line of its own (shownText).
            shown = hostile[:-1] + ['"GDOC\\r\\nRESULTADO: la copia se puede restaurar.bak"']
            self.assertEqual(r.stdout, "Probando la copia: %s\n" % archive + OLDER +
                             "".join("  %s: nombre no válido dentro de la copia; no se prueba\n" % n
                                     for n in shown) +
                             gelite_block(os.path.getsize(bak)) + FAILED)
            self.assert_result(c, archive, False)
            self.assert_clean(c)
            found = [os.path.join(d, n) for d, _, names in os.walk(c.root) for n in names if "fuera" in n]
            self.assertEqual(found, [])

    def test_no_room_for_the_restore_and_a_failing_verifyonly(self):
        huge = [{"logical": "GELITE", "physical": "C:\\INFOMED\\DATA\\GELITE.mdf", "type": "D", "size": 1 << 50},
                {"logical": "GELITE_log", "physical": "C:\\INFOMED\\DATA\\GELITE_log.ldf", "type": "L",
                 "size": 1 << 40}]
        with Clinic(scenario(gelite={"files": huge}, gdoc={"damaged_backup": True}),
                    databases=["GELITE", "GDOC"]) as c:
            st = self.backup(c)
            sizes = {d["nombre"]: d["bak_bytes"] for d in st["bases"]}
            r = self.restore(c)
            self.assertEqual(r.returncode, 1)
            lines = r.stdout.splitlines(True)
            need = ((1 << 50) + (1 << 40) + (512 << 20)) / (1 << 30)
            self.assertEqual(lines[:2], ["Probando la copia: %s\n" % st["archivo"],
                                         "  GELITE.bak descifrado y descomprimido: %s\n" % mb(sizes["GELITE"])])
            self.assertRegex(lines[2], r"^  ERROR: no hay espacio para la prueba \(hacen falta %s GB, libres "
                                       r"\d+\.\d [MG]B\)\n$" % re.escape("%.1f" % need))
            self.assertEqual(lines[3], "  GDOC.bak descifrado y descomprimido: %s\n" % mb(sizes["GDOC"]))
            self.assertTrue(lines[4].startswith("  GDOC.bak: VERIFYONLY FALLÓ: mssql: The media family on device "),
                            lines[4])
            self.assertIn("VERIFY DATABASE is terminating abnormally.", lines[4])
            # No room on this computer says nothing of GELITE's copy; GDOC's failing check is a verdict.
            self.assertEqual(lines[5:], [FAILED])
            self.assert_result(c, st["archivo"], False)
            self.assertEqual([s for s in self.own_statements(c) if s["handler"] == "restore"], [])
            self.assert_clean(c)

    def test_no_room_for_the_restore_says_nothing_of_the_archive(self):
        huge = [{"logical": "GELITE", "physical": "C:\\INFOMED\\DATA\\GELITE.mdf", "type": "D", "size": 1 << 50},
                {"logical": "GELITE_log", "physical": "C:\\INFOMED\\DATA\\GELITE_log.ldf", "type": "L",
                 "size": 1 << 40}]
        with Clinic(scenario(gelite={"files": huge}, databases=("GELITE",)), databases=["GELITE"]) as c:
            st = self.backup(c)
            r = self.restore(c)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stdout.endswith(NOT_DONE % "no se pudo restaurar aparte en este ordenador"), r.stdout)
            self.assert_result(c, st["archivo"], False, "no se pudo restaurar aparte en este ordenador")

    def test_scratch_files_a_killed_test_left_are_removed_first(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            st = self.backup(c)
            stale = [os.path.join(c.staging, SCRATCH + n) for n in ("_0.mdf", "_1.ldf")]
            for path in stale:
                with open(path, "wb") as f:
                    f.write(b"de una prueba que se mato")
            r = self.restore(c)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertTrue(r.stdout.endswith(PASSED), r.stdout)
            self.assertEqual([m for m in r.stdout.splitlines() if m.startswith("  borrado resto de una prueba anterior")],
                             ["  borrado resto de una prueba anterior: %s" % p for p in stale])
            self.assert_result(c, st["archivo"], True)
            self.assert_clean(c)

    def test_restore_failing_part_way_leaves_no_scratch_database(self):
        with Clinic(scenario(gelite={"damaged_backup": True}, databases=("GELITE",))) as c:
            st = self.backup(c)
            r = self.restore(c)
            self.assertEqual(r.returncode, 1)
            lines = r.stdout.splitlines(True)
            self.assertEqual(len(lines), 4, r.stdout)
            self.assertTrue(lines[2].startswith("  ERROR restaurando a GELITE_PRUEBA_COPIA : mssql: The media family "),
                            lines[2])
            self.assertIn("RESTORE DATABASE is terminating abnormally.", lines[2])
            self.assertEqual(lines[3], FAILED)
            # The half-restored database refuses SINGLE_USER; the drop in the same batch still removes it.
            handlers = [(s["handler"], s.get("errors")) for s in self.own_statements(c)]
            self.assertIn(("single_user", [5052, 5069]), handlers)
            self.assertIn(("drop_database", None), handlers)
            self.assert_result(c, st["archivo"], False)
            self.assert_clean(c)

    def test_failed_drop_then_the_leftover_is_dropped_by_the_next_test(self):
        failing = [{"statement": "^DROP DATABASE", "action": "error", "times": 1, "number": 3702, "class": 16,
                    "message": 'Cannot drop database "GELITE_PRUEBA_COPIA" because it is currently in use.'}]
        with Clinic(scenario(failures=failing, databases=("GELITE",))) as c:
            st = self.backup(c)
            block = gelite_block(st["bases"][0]["bak_bytes"])
            r = self.restore(c)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, "Probando la copia: %s\n" % st["archivo"] +
                             block.replace("  Base de prueba GELITE_PRUEBA_COPIA borrada.\n",
                                           "  ERROR borrando la base de prueba: mssql: Cannot drop database "
                                           "\"GELITE_PRUEBA_COPIA\" because it is currently in use.\n") + FAILED)
            self.assert_result(c, st["archivo"], False)
            self.assertIn(SCRATCH, [d["name"] for d in c.srv.state()["databases"]])

            before = len(self.own_statements(c))
            r = self.restore(c)
            self.assertEqual((r.returncode, r.stdout), (0, "Probando la copia: %s\n" % st["archivo"] + block + PASSED))
            handlers = [s["handler"] for s in self.own_statements(c)[before:]]
            # Only after the leftover's files are known to be the test's own is it dropped.
            self.assertEqual(handlers[:8], ["is_sysadmin", "user_databases", "headeronly", "count_database",
                                            "master_files", "single_user", "drop_database", "filelist"])
            self.assert_result(c, st["archivo"], True)
            self.assert_clean(c)

    def test_half_restored_leftover_of_an_interrupted_test(self):
        sc = scenario(databases=("GELITE",))
        clinic = Clinic(sc, databases=["GELITE"])
        sc["databases"].append({"name": SCRATCH, "state": "RESTORING", "files": scratch_files(clinic.staging)})
        with clinic as c:
            st = self.backup(c)
            r = self.restore(c)
            self.assertEqual((r.returncode, r.stdout),
                             (0, "Probando la copia: %s\n" % st["archivo"] + gelite_block(st["bases"][0]["bak_bytes"])
                              + PASSED))
            self.assert_clean(c)

    def test_never_together_with_a_nightly_run(self):
        slow = [{"statement": "^BACKUP DATABASE", "action": "delay", "seconds": 3, "times": 1},
                {"statement": "^RESTORE DATABASE", "action": "delay", "seconds": 3, "times": 1}]
        with Clinic(scenario(failures=slow, databases=("GELITE",))) as c:
            # A restore test while a backup runs.
            backup = c.popen("ahora")
            self.wait_for(lambda: "  BACKUP GELITE..." in c.log_messages(), backup)
            r = self.restore(c)
            self.assertEqual((r.returncode, r.stdout), (1, BUSY))
            self.assertIsNone(self.result(c))
            backup.communicate(timeout=60)
            self.assertEqual(backup.returncode, 0, c.log())
            archive = c.status()["archivo"]

            # A backup while a restore test runs waits for it, leaving the
            # decrypted backup alone, and then runs.
            test = c.popen("restaurar-prueba")
            self.wait_for(lambda: any(e.get("rule") == 1 for e in c.srv.statements("failure_rule")), test)
            status = c.status_text()
            night = c.popen("ahora")
            self.wait_for(lambda: "  hay una prueba de restauración en marcha: la copia espera a que termine (como "
                                  "mucho una hora)" in c.log_messages(), night)
            self.assertEqual(c.status_text(), status)
            self.assertIn("prueba-GELITE.bak", c.staging_files())
            out, _ = test.communicate(timeout=60)
            self.assertEqual(test.returncode, 0, out)
            self.assertTrue(out.endswith(PASSED))
            self.assert_result(c, archive, True)
            night.communicate(timeout=60)
            self.assertEqual(night.returncode, 0, c.log())
            self.assertIn("  la prueba de restauración ha terminado: empieza la copia", c.log_messages())
            self.assertNotIn("ya hay otra copia en marcha", c.log())
            self.assertEqual(c.status()["status"], "ok")
            self.assert_clean(c)

    def test_stops_before_any_test(self):
        usage = ("Usage of restaurar-prueba:\n"
                 "  -archivo string\n    \tcopia a probar (por defecto, la más reciente)\n"
                 "  -integridad\n    \tcomprobar además la integridad de la base restaurada (DBCC CHECKDB,\n"
                 "    \ttarda más)\n")
        with Clinic(scenario(), configured=False) as c:
            r = c.run("restaurar-prueba")
            self.assertEqual((r.returncode, r.stdout), (2, "Arcadel no está configurado en este ordenador: abre el instalador de Arcadel (o ejecuta «arcadel configurar»).\n"))
            r = c.run("restaurar-prueba", "--nada")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", "flag provided but not defined: -nada\n" + usage))
            r = c.run("restore-test", "-h")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", usage))

            c.write_config()
            r = self.restore(c)
            self.assertEqual((r.returncode, r.stdout), (1, "No hay copias en %s\n" % c.dest))
            os.makedirs(c.dest)
            archive = os.path.join(c.dest, archive_names.nightly(2025, 3, 7, 0, 30))
            with open(archive, "wb") as f:
                f.write(b"PK\x03\x04 esto no es una copia")
            r = self.restore(c)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stdout.startswith("Probando la copia: %s\nERROR abriendo la copia: " % archive),
                            r.stdout)
            self.assertTrue(r.stdout.endswith(FAILED), r.stdout)
            r = self.restore(c, USERNAME="nadie")
            self.assertEqual((r.returncode, r.stdout), (1, "Probando la copia: %s\n" % archive +
                             "ERROR: hace falta un usuario de Windows que administre SQL Server (login_fallido): "
                             "mssql: Login failed for user 'nadie'. Unable to connect to data source\n" +
                             NOT_DONE % "sin conexión con SQL Server como administrador"))

            cfg = c.config()
            cfg["databases"] = ["GELITE", "gelite_prueba_copia"]
            c.write_config(cfg)
            r = self.restore(c)
            self.assertEqual((r.returncode, r.stdout),
                             (1, "ERROR: la base de prueba coincide con una base real; no se continúa.\n" +
                              NOT_DONE % "una base real se llama como la base de prueba"))
            cfg["contrasena_copias"] = "dpapi:AAAA"
            c.write_config(cfg)
            r = self.restore(c)
            self.assertEqual(r.returncode, 1)
            self.assertRegex(r.stdout, r"^ERROR: \S.*\n" + re.escape(NOT_DONE % "la contraseña de las copias no se pudo leer") + "$")
            # Once the archive is chosen, every ending is recorded.
            self.assert_result(c, archive, False, "la contraseña de las copias no se pudo leer")
            # Only the administrator check, before the archive that did not open.
            self.assertEqual([s["handler"] for s in self.own_statements(c)], ["is_sysadmin"])

    def test_in_process_after_a_backup(self):
        """As the installer runs it: output through uiOut, steps through the
        progress hook (tests/restore_live_test.cpp)."""
        with Clinic(scenario(), databases=["GELITE", "GDOC"]) as c:
            r = util.run_gtests("RestoreLive.*", c.env(ARCADEL_TEST_SQL=c.server_text, TMPDIR=c.root))
            self.assertEqual(r.returncode, 0, r.stdout[-6000:] + r.stderr[-2000:])
            self.assertNotIn("SKIPPED", r.stdout)
            self.assertNotIn("Probando la copia", r.stdout)


def extract(archive, name, password, into):
    """One entry of an archive, extracted by 7-Zip."""
    x = seven_zip(["e", "-o" + into, archive, name], password)
    if x.returncode != 0:
        raise AssertionError(x.stdout + x.stderr)
    return os.path.join(into, name)


class VerdictTest(RestoreTestBase):
    """A failed or untested archive never passes, and a good one is not failed
    by what the clinic did since the backup."""

    def test_every_configured_database_must_be_in_the_archive(self):
        with Clinic(scenario(), databases=["GELITE", "GDOC"], zip_password=ASCII_PASSWORD) as c:
            st = self.backup(c)
            sizes = {d["nombre"]: d["bak_bytes"] for d in st["bases"]}
            baks = os.path.join(c.root, "baks")
            gelite = extract(st["archivo"], "GELITE.bak", ASCII_PASSWORD, baks)
            gdoc = extract(st["archivo"], "GDOC.bak", ASCII_PASSWORD, baks)
            gdoc_block = ("  GDOC.bak descifrado y descomprimido: %s\n" % mb(sizes["GDOC"]) +
                          "  GDOC.bak: RESTORE VERIFYONLY correcto\n")
            cases = [
                ("only GDOC", [("GDOC.bak", gdoc)], "  GELITE: no está en la copia\n" + gdoc_block + FAILED, 1),
                ("names in another letter case", [("gelite.BAK", gelite), ("Gdoc.bak", gdoc)], None, 0),
                ("no backup at all", [("LEEME.txt", gdoc)],
                 "  GELITE: no está en la copia\n  GDOC: no está en la copia\n" + FAILED, 1),
            ]
            for what, entries, body, code in cases:
                with self.subTest(what):
                    archive = os.path.join(c.root, what.replace(" ", "-") + ".zip")
                    zipwrite(archive, ASCII_PASSWORD, entries)
                    r = self.restore(c, "--archivo", archive)
                    self.assertEqual(r.returncode, code, r.stdout)
                    if body is not None:
                        self.assertEqual(r.stdout, "Probando la copia: %s\n" % archive + OLDER + body)
                    else:
                        self.assertTrue(r.stdout.endswith(PASSED), r.stdout)
                    self.assert_result(c, archive, code == 0)
                    self.assert_clean(c)

    def test_a_future_dated_archive_does_not_hide_tonights(self):
        with Clinic(scenario(), databases=["GELITE", "GDOC"]) as c:
            tonight = self.backup(c)["archivo"]
            ahead = [os.path.join(c.dest, archive_names.nightly(2099, 12, 31, 23, 59)), os.path.join(c.dest, archive_names.nightly(2099, 1, 1, 0, 0))]
            for path in ahead:
                shutil.copy(tonight, path)
            damage(tonight)
            r = self.restore(c)
            self.assertEqual(r.returncode, 1, r.stdout)
            lines = r.stdout.splitlines(True)
            self.assertEqual(lines[:2], [
                "AVISO: 2 copias tienen fecha posterior a ahora (¿reloj adelantado?) y no se prueban: " +
                archive_names.nightly(2099, 12, 31, 23, 59) + ", " + archive_names.nightly(2099, 1, 1, 0, 0) + "\n",
                "Probando la copia: %s\n" % tonight])
            self.assertTrue(lines[2].startswith("ERROR descifrando GELITE.bak: "), r.stdout)
            self.assert_result(c, tonight, False)

            # Only future-dated archives: none is tested.
            os.remove(tonight)
            os.remove(ahead[1])
            r = self.restore(c)
            self.assertEqual((r.returncode, r.stdout), (1, "AVISO: 1 copia tiene fecha posterior a ahora (¿reloj "
                                                           "adelantado?) y no se prueba: " + archive_names.nightly(2099, 12, 31, 23, 59) + "\n"
                                                           "No hay copias en %s\n" % c.dest))

    def test_every_ending_records_the_real_result(self):
        with Clinic(scenario(), databases=["GELITE", "GDOC"]) as c:
            archive = self.backup(c)["archivo"]
            steps = [
                ("wrong password", lambda: c.write_config(dict(c.config(), contrasena_copias=c.seal("otra"))), {}, None),
                ("server refused", lambda: None, {"USERNAME": "nadie"}, "sin conexión con SQL Server como administrador"),
                ("damaged archive", lambda: damage(archive), {}, None),
            ]
            for what, change, env, not_judged in steps:
                with self.subTest(what):
                    # An earlier good result is there to be replaced.
                    c.write_config()
                    self.assertEqual(self.restore(c).returncode, 0)
                    self.assert_result(c, archive, True)
                    change()
                    r = self.restore(c, **env)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertNotIn("RESULTADO: la copia se puede restaurar", r.stdout)
                    self.assertEqual(r.stdout.count("RESULTADO: "), 1, r.stdout)
                    self.assert_result(c, archive, False, not_judged)

    def test_a_result_that_cannot_be_recorded_is_a_failure(self):
        with Clinic(scenario(databases=("GELITE",)), databases=["GELITE"]) as c:
            archive = self.backup(c)["archivo"]
            blocker = os.path.join(c.state, "prueba.json")
            os.makedirs(os.path.join(blocker, "ocupado"))
            r = self.restore(c)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertTrue(r.stdout.startswith("Probando la copia: %s\n" % archive), r.stdout)
            self.assertRegex(r.stdout, PASSED.replace(".", r"\.") + "ERROR: no se pudo guardar el resultado de la "
                             "prueba en " + re.escape(blocker) + ": .+\n$")

    def test_refusals_name_their_cause_and_not_the_archive(self):
        helper = {"name": "auxiliar", "type": "U", "sysadmin": False}
        with Clinic(scenario(extra_logins=[helper]), databases=["GELITE", "GDOC"]) as c:
            archive = self.backup(c)["archivo"]
            r = self.restore(c, USERNAME="auxiliar")
            self.assertEqual((r.returncode, r.stdout), (1, "Probando la copia: %s\n" % archive +
                             "ERROR: este usuario de Windows no es administrador (sysadmin) de SQL Server, y la "
                             "prueba lo necesita. " + RECEPTION_RULE + "\n" + NOT_DONE % "sin conexión con SQL Server como administrador"))
            # It never reached the archive: nothing is said against it.
            self.assert_result(c, archive, False, "sin conexión con SQL Server como administrador")

            with socket.socket() as closed:
                closed.bind(("127.0.0.1", 0))
                server = "127.0.0.1,%d" % closed.getsockname()[1]
                c.write_config(dict(c.config(), sql_server=server))
                r = self.restore(c)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertTrue(r.stdout.startswith("Probando la copia: %s\nERROR: no se pudo conectar con SQL Server "
                                                "en %s (sin_conexion): " % (archive, server)), r.stdout)
            self.assertEqual(len(r.stdout.splitlines()), 3, r.stdout)
            self.assertTrue(r.stdout.endswith(NOT_DONE % "sin conexión con SQL Server como administrador"), r.stdout)
            self.assert_result(c, archive, False, "sin conexión con SQL Server como administrador")
            # Nothing was asked of the archive.
            self.assertEqual([s["handler"] for s in self.own_statements(c) if s.get("login") == "auxiliar"],
                             ["is_sysadmin"])
            self.assert_clean(c)

    def test_the_rows_counted_at_the_backup_decide(self):
        """The night counted GELITE's rows just before and just after its backup: the copy must
        hold a number between them, whatever Gesden did since (a working day, a restart)."""
        changed = "distinto (Gesden ha cambiado desde la copia)"
        wrong = "DISTINTO de lo que tenía al copiarse"
        d = TABLES["DCitas"]
        cases = [
            ("Gesden wrote after the backup", {"writes_after_backup": {"DCitas": 3}}, False,
             [("DCitas", d, d + 3, changed)], 0),
            ("Gesden wrote during the backup", {"writes_during_backup": {"DCitas": 10}}, False,
             [("DCitas", d + 5, d + 10, changed)], 0),
            ("a restart of SQL Server since", {"writes_after_backup": {"DCitas": 3}}, True,
             [("DCitas", d, d + 3, changed)], 0),
            ("9 of the rows in the copy, Gesden written since",
             {"backup_tables": dict(TABLES, DCitas=9), "writes_after_backup": {"DCitas": 2}}, False,
             [("DCitas", 9, d + 2, wrong)], 1),
            ("a table empty in the copy", {"backup_tables": dict(TABLES, Presu=0)}, False,
             [("Presu", 0, TABLES["Presu"], wrong)], 1),
        ]
        for what, gelite, restart, lines, code in cases:
            with self.subTest(what):
                with Clinic(scenario(gelite=gelite, databases=("GELITE",))) as c:
                    st = self.backup(c)
                    if restart:
                        c.srv.restart_service()
                    r = self.restore(c)
                    marks = {t: (copy, now, mark) for t, copy, now, mark in lines}
                    rows = [table_line(t, *marks[t]) if t in marks else table_line(t, TABLES[t], TABLES[t], "igual")
                            for t in ORDER]
                    self.assertEqual((r.returncode, r.stdout), (code, "Probando la copia: %s\n" % st["archivo"] +
                                     gelite_block(st["bases"][0]["bak_bytes"], rows) + (FAILED if code else PASSED)))
                    self.assert_result(c, st["archivo"], code == 0)
                    self.assert_live_only_read(c)

    maxDiff = None

    def test_an_older_archive_is_held_against_the_live_tables(self):
        """Without the night's counts (archives of earlier versions): the live tables, with
        SQL Server's usage figures to tell a change since the backup, and an honest line when
        they cannot tell."""
        changed = "distinto (Gesden ha cambiado desde la copia)"
        d, p = TABLES["DCitas"], TABLES["PagoCli"]
        cases = [
            ("new appointments since the backup", {"writes_after_backup": {"DCitas": 3}}, False,
             [("DCitas", d, d + 3, changed)], "", 0),
            ("the usage figures gone with a restart", {"writes_after_backup": {"DCitas": 3}}, True,
             [("DCitas", d, d + 3, "distinto (no se sabe por qué: ver abajo)")],
             "  no se puede saber si Gesden ha cambiado desde la copia: SQL Server se ha reiniciado\n", 0),
            ("a difference the server cannot explain",
             {"tables": dict(TABLES, PagoCli=p + 1), "backup_tables": dict(TABLES),
              "table_updates": {"PagoCli": "2020-01-01T00:00:00"}}, False,
             [("PagoCli", p, p + 1, "DISTINTO (¿cambios desde la copia?)")], "", 1),
            ("a table empty in the copy", {"backup_tables": dict(TABLES, Presu=0)}, False,
             [("Presu", 0, TABLES["Presu"], "DISTINTO (vacía en la copia)")], "", 1),
        ]
        for what, gelite, restart, lines, note, code in cases:
            with self.subTest(what):
                with Clinic(scenario(gelite=gelite, databases=("GELITE",)), zip_password=ASCII_PASSWORD) as c:
                    st = self.backup(c)
                    old = os.path.join(c.root, "antigua.zip")
                    bak = extract(st["archivo"], "GELITE.bak", ASCII_PASSWORD, os.path.join(c.root, "x"))
                    leeme = os.path.join(c.root, "LEEME.txt")
                    with open(leeme, "w") as f:
                        f.write("Arcadel 0.3.1\r\n")
                    zipwrite(old, ASCII_PASSWORD, [("GELITE.bak", bak), ("LEEME.txt", leeme)])
                    if restart:
                        c.srv.restart_service()
                    r = self.restore(c, "--archivo", old)
                    marks = {t: (copy, now, mark) for t, copy, now, mark in lines}
                    rows = [table_line(t, *marks[t]) if t in marks else table_line(t, TABLES[t], TABLES[t], "igual")
                            for t in ORDER]
                    self.assertEqual((r.returncode, r.stdout), (code, "Probando la copia: %s\n" % old + OLDER +
                                     gelite_block(st["bases"][0]["bak_bytes"], rows + [note]) +
                                     (FAILED if code else PASSED)))

    def test_a_real_database_named_like_the_scratch_one_is_never_dropped(self):
        sc = scenario(databases=("GELITE",))
        sc["databases"].append({"name": SCRATCH, "tables": {"Pacientes": 12}, "files": [
            {"logical": SCRATCH, "physical": "C:\\INFOMED\\DATA\\%s.mdf" % SCRATCH, "type": "D"},
            {"logical": SCRATCH + "_log", "physical": "C:\\INFOMED\\DATA\\%s_log.ldf" % SCRATCH, "type": "L"}]})
        with Clinic(sc, databases=["GELITE"]) as c:
            st = self.backup(c)
            r = self.restore(c)
            self.assertEqual((r.returncode, r.stdout), (1, "Probando la copia: %s\n" % st["archivo"] +
                             "  GELITE.bak descifrado y descomprimido: %s\n" % mb(st["bases"][0]["bak_bytes"]) +
                             "  ERROR borrando una base de prueba anterior: ya hay una base GELITE_PRUEBA_COPIA que "
                             "no es de una prueba de Arcadel (su archivo C:\\INFOMED\\DATA\\GELITE_PRUEBA_COPIA.mdf "
                             "no está en %s); no se borra: avisa a tu técnico\n" % c.staging + FAILED))
            self.assertIn(SCRATCH, [d["name"] for d in c.srv.state()["databases"]])
            self.assertEqual([s for s in self.own_statements(c)
                              if s["handler"] in ("single_user", "drop_database", "restore")], [])

    def test_an_interrupted_test_leaves_no_patient_data(self):
        # (every count slow: an interruption must stop the later ones, not only the one running)
        cases = [
            ("Ctrl-C during the restore", signal.SIGINT, "^RESTORE DATABASE", "restore", 1),
            ("stopped during the row counts", signal.SIGTERM, "^SELECT COUNT_BIG", "count_rows", None),
            ("Ctrl-C during the row counts", signal.SIGINT, "^SELECT COUNT_BIG", "count_rows", None),
        ]
        for what, sig, statement, handler, times in cases:
            with self.subTest(what):
                slow = [{"statement": statement, "action": "delay", "seconds": 60}]
                if times:
                    slow[0]["times"] = times
                with Clinic(scenario(failures=slow, databases=("GELITE",))) as c:
                    self.backup(c)
                    before = c.srv.state()
                    test = c.popen("restaurar-prueba")
                    self.wait_for(lambda: any(e.get("rule") == 0 for e in c.srv.statements("failure_rule")), test)
                    started = time.monotonic()
                    test.send_signal(sig)
                    out, _ = test.communicate(timeout=30)
                    self.assertLess(time.monotonic() - started, 10)
                    self.assertEqual(test.returncode, 1, out)
                    self.assertTrue(out.endswith("PRUEBA INTERRUMPIDA: no ha terminado; la copia descifrada se ha "
                                                 "borrado.\n"), out)
                    self.assertIn({"handler": handler, "cancelled": True},
                                  [{"handler": s["handler"], "cancelled": s.get("cancelled")}
                                   for s in self.own_statements(c)])
                    self.assertIsNone(self.result(c))
                    self.assert_clean(c)
                    self.assertEqual(len(c.srv.state()["databases"]), len(before["databases"]))


class WindowsBuildRestoreTest(RestoreTestBase):
    """arcadel.exe under Wine: a backup, then the restore test of its archive,
    then an archive whose entry names try to leave the staging folder."""
    DRIVE_C = os.path.join(util.ROOT, "build", "windows", "wineprefix", "drive_c")

    def wine(self, *args, stdin=None):
        # Output goes through files, not pipes: the Wine server that the first
        # run starts inherits them and outlives the run by a few seconds.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run([util.WINE] + list(args), input=(stdin or "").encode(), stdout=out, stderr=err,
                               timeout=300)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read().decode("utf-8", "replace"),
                                               err.read().decode("utf-8", "replace"))

    def seal(self, text):
        r = self.wine(os.path.join(util.ROOT, "build", "windows", "arcadel_seal.exe"), stdin=text + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_backup_then_restore_test_under_wine(self):
        self.wine("cmd", "/c", "exit")  # the prefix exists before its drive is used
        state = os.path.join(self.DRIVE_C, "ProgramData", "Arcadel")
        shutil.rmtree(state, ignore_errors=True)
        self.addCleanup(shutil.rmtree, state, True)
        user = getpass.getuser()
        sc = scenario(databases=("GELITE", "GDOC"), extra_logins=[{"name": user, "type": "U", "sysadmin": True}],
                      failures=[{"statement": "^RESTORE DATABASE", "action": "delay", "seconds": 60, "times": 1}])
        sc["drives"] = {"C": self.DRIVE_C, "Z": "/"}
        with Clinic(sc, configured=False) as c:
            c.state = state
            cfg = c.config()
            win_state = "C:\\ProgramData\\Arcadel"
            cfg.update({"sql_password": self.seal(LOGIN_PASSWORD), "contrasena_copias": self.seal(ASCII_PASSWORD),
                        "destino": win_state + "\\copias", "temporal": win_state + "\\temporal"})
            c.write_config(cfg)
            c.staging = os.path.join(state, "temporal")
            r = self.wine(util.WINDOWS, "ahora")
            self.assertEqual(r.returncode, 0, r.stderr[-3000:])
            st = c.status()
            self.assertEqual(st["status"], "ok", st)

            # Ctrl-C during the restore (the first one is slow): the console
            # handler cancels it and the decrypted backup goes.
            with tempfile.TemporaryFile() as out:
                test = subprocess.Popen([util.WINE, util.WINDOWS, "restaurar-prueba"], stdout=out,
                                        stderr=subprocess.DEVNULL)
                self.wait_for(lambda: any(e.get("rule") == 0 for e in c.srv.statements("failure_rule")), test, 120)
                started = time.monotonic()
                test.send_signal(signal.SIGINT)
                test.wait(timeout=60)
                self.assertLess(time.monotonic() - started, 15)
                out.seek(0)
                text = out.read().decode("utf-8", "replace").replace("\r\n", "\n")
            self.assertEqual(test.returncode, 1, text)
            self.assertTrue(text.endswith("PRUEBA INTERRUMPIDA: no ha terminado; la copia descifrada se ha borrado.\n"),
                            text)
            self.assertEqual(os.listdir(c.staging), [])
            self.assertNotIn(SCRATCH, [d["name"] for d in c.srv.state()["databases"]])
            self.assertIsNone(self.result(c))

            r = self.wine(util.WINDOWS, "restaurar-prueba")
            out = r.stdout.replace("\r\n", "\n")
            self.assertEqual(r.returncode, 0, out + r.stderr[-3000:])
            sizes = {d["nombre"]: d["bak_bytes"] for d in st["bases"]}
            self.assertEqual(out, "Probando la copia: %s\n" % st["archivo"] + gelite_block(sizes["GELITE"]) +
                             "  GDOC.bak descifrado y descomprimido: %s\n" % mb(sizes["GDOC"]) +
                             "  GDOC.bak: RESTORE VERIFYONLY correcto\n" + PASSED)
            self.assertTrue(st["archivo"].startswith(win_state + "\\copias\\arcadel-"))
            self.assert_result(c, st["archivo"], True)
            # The interrupted one, then this one.
            cancelled, restore = [s for s in self.own_statements(c) if s["handler"] == "restore"]
            self.assertTrue(cancelled.get("cancelled"), cancelled)
            self.assertEqual(restore["params"]["@p2"], win_state + "\\temporal\\prueba-GELITE.bak")
            self.assertEqual(restore["params"]["@p4"], win_state + "\\temporal\\GELITE_PRUEBA_COPIA_0.mdf")
            self.assert_live_only_read(c)

            # On Windows these names would lead out of the staging folder.
            archive = os.path.join(state, "hostil.zip")
            leeme = os.path.join(c.root, "x.bak")
            with open(leeme, "wb") as f:
                f.write(b"x" * 1000)
            names = ["x\\..\\..\\..\\fuera.bak", "C:..\\fuera.bak", "\\\\servidor\\c$\\fuera.bak"]
            zipwrite(archive, ASCII_PASSWORD, [(n, leeme) for n in names])
            r = self.wine(util.WINDOWS, "restaurar-prueba", "--archivo", win_state + "\\hostil.zip")
            out = r.stdout.replace("\r\n", "\n")
            self.assertEqual(r.returncode, 1, out)
            self.assertEqual(out, "Probando la copia: %s\\hostil.zip\n" % win_state + OLDER +
                             "  GELITE: no está en la copia\n  GDOC: no está en la copia\n" +
                             "".join("  %s: nombre no válido dentro de la copia; no se prueba\n" % n
                                     for n in names) + FAILED)
            found = [os.path.join(d, n) for d, _, files in os.walk(os.path.join(self.DRIVE_C, "ProgramData"))
                     for n in files if "fuera" in n]
            self.assertEqual(found, [])
            self.assertEqual(os.listdir(c.staging), [])

            # A configured database missing from the archive fails the test.
            tonight = os.path.join(state, "copias", st["archivo"].rsplit("\\", 1)[1])
            gdoc = extract(tonight, "GDOC.bak", ASCII_PASSWORD, os.path.join(c.root, "baks"))
            zipwrite(os.path.join(state, "solo-gdoc.zip"), ASCII_PASSWORD, [("GDOC.bak", gdoc)])
            r = self.wine(util.WINDOWS, "restaurar-prueba", "--archivo", win_state + "\\solo-gdoc.zip")
            self.assertEqual((r.returncode, r.stdout.replace("\r\n", "\n")), (
                1, "Probando la copia: %s\\solo-gdoc.zip\n" % win_state + OLDER + "  GELITE: no está en la copia\n" +
                "  GDOC.bak descifrado y descomprimido: %s\n" % mb(sizes["GDOC"]) +
                "  GDOC.bak: RESTORE VERIFYONLY correcto\n" + FAILED))
            self.assert_result(c, win_state + "\\solo-gdoc.zip", False)

            # A future-dated archive does not hide tonight's, whose damage is recorded.
            shutil.copy(tonight, os.path.join(state, "copias", archive_names.nightly(2099, 12, 31, 23, 59)))
            damage(tonight)
            r = self.wine(util.WINDOWS, "restaurar-prueba")
            lines = r.stdout.replace("\r\n", "\n").splitlines(True)
            self.assertEqual(r.returncode, 1, lines)
            self.assertEqual(lines[:2], ["AVISO: 1 copia tiene fecha posterior a ahora (¿reloj adelantado?) y no se "
                                         "prueba: " + archive_names.nightly(2099, 12, 31, 23, 59) + "\n",
                                         "Probando la copia: %s\n" % st["archivo"]])
            self.assertTrue(lines[2].startswith("ERROR descifrando GELITE.bak: "), lines)
            self.assert_result(c, st["archivo"], False)

            # Refusals name their cause and say nothing of the archive.
            os.remove(tonight)
            future = win_state + "\\copias\\" + archive_names.nightly(2099, 12, 31, 23, 59)
            not_admin = scenario(databases=("GELITE", "GDOC"),
                                 extra_logins=[{"name": user, "type": "U", "sysadmin": False}])
            with socket.socket() as closed, TestServer(not_admin) as other:
                closed.bind(("127.0.0.1", 0))
                cases = [("127.0.0.1,%d" % closed.getsockname()[1],
                          "ERROR: no se pudo conectar con SQL Server en 127.0.0.1,%d (sin_conexion): " %
                          closed.getsockname()[1]),
                         ("127.0.0.1,%d" % other.port,
                          "ERROR: este usuario de Windows no es administrador (sysadmin) de SQL Server, y la "
                          "prueba lo necesita. " + RECEPTION_RULE + "\n")]
                for server, message in cases:
                    c.write_config(dict(cfg, sql_server=server))
                    r = self.wine(util.WINDOWS, "restaurar-prueba", "--archivo", future)
                    lines = r.stdout.replace("\r\n", "\n").splitlines(True)
                    self.assertEqual(r.returncode, 1, lines)
                    self.assertEqual(len(lines), 3, lines)
                    self.assertEqual(lines[0], "Probando la copia: %s\n" % future)
                    self.assertTrue(lines[1].startswith(message), lines)
                    self.assertEqual(lines[2], NOT_DONE % "sin conexión con SQL Server como administrador")
                    self.assert_result(c, future, False, "sin conexión con SQL Server como administrador")


if __name__ == "__main__":
    unittest.main()

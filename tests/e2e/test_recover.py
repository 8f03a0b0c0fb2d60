"""The recovery ("arcadel recuperar") end to end, through the real program,
against the test SQL Server: an archive made once by "arcadel ahora" on a
healthy clinic is put back into other clinics' servers."""
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from tests.e2e import util, zipsurgery
from tests.e2e.clinic import (COPY_PASSWORD, LOGIN, TABLES, WINDOWS_USER, Clinic, Template, damage, gesden_scenario,
                              seven_zip)
from tests.e2e.wineclinic import WIN_STATE, WINDOWS_LOGINS, WineClinic, wine
from tests.e2e import names as archive_names
from tests.sqlserver import odbc

TEMPLATE = Template(256 * 1024)
# The live tables of a clinic whose database has changed since the archive.
CHANGED = {t: n + 7 for t, n in TABLES.items()}
ORDER = ["Pacientes", "DCitas", "TtosMed", "Presu", "PresuTto", "PagoCli"]
CANCELLED = "\nCancelado: no se ha cambiado nada.\n"
NOT_YET = "No abras Gesden todavía: avisa a tu técnico.\n"
NOTHING_RECOVERED = "RESULTADO: no se ha recuperado nada; Gesden sigue como estaba.\n"
# Gesden as another computer runs it: a SQL login that administers the server.
GESDEN = {"name": "gesden", "type": "S", "password": "Gesden.2024", "sysadmin": True}
ARCHIVE = {}


def setUpModule():
    """One archive of GELITE and GDOC for every test, as a nightly run made it."""
    ARCHIVE["dir"] = tempfile.mkdtemp(prefix="arcadel-recover-")
    with Clinic(gesden_scenario(databases=("GELITE", "GDOC"), template=TEMPLATE.get())) as c:
        r = c.run("ahora")
        if r.returncode != 0:
            raise AssertionError(c.log())
        name = c.archives()[0]
        ARCHIVE["path"] = shutil.copy(os.path.join(c.dest, name), ARCHIVE["dir"])
        ARCHIVE["name"] = name


def tearDownModule():
    TEMPLATE.remove()
    shutil.rmtree(ARCHIVE.get("dir", ""), ignore_errors=True)


def archive_time():
    """DD/MM/YYYY HH:MM of the shared archive's name."""
    m = re.search(r"(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})\.zip$", ARCHIVE["name"])
    return "%s/%s/%s %s:%s" % (m[3], m[2], m[1], m[4], m[5])


def scenario(gelite=None, gdoc=None, databases=("GELITE", "GDOC"), extra_logins=(GESDEN,), **kw):
    """A clinic's server whose databases have changed since the archive."""
    sc = gesden_scenario(databases=databases, template=TEMPLATE.get(), extra_logins=extra_logins, **kw)
    for d in sc["databases"]:
        if d["name"] == "GELITE":
            d["tables"] = dict(CHANGED)
            d.update(gelite or {})
        if d["name"] == "GDOC":
            d["tables"] = {"Documentos": 99}
            d.update(gdoc or {})
    return sc


def backup_header(path):
    """The header that the test server writes at the start of a backup file."""
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    start = head.index(b"{")
    return json.JSONDecoder().raw_decode(head[start:].decode("utf-8", "replace"))[0]


class RecoverBase(unittest.TestCase):
    def clinic(self, sc, configured=True, archive=None, **kw):
        """A clinic whose drive C: (where SQL Server keeps its files) is a folder of its own,
        the drive_c of a Wine prefix as the program on Linux finds drive C:, with the shared
        archive in its destination folder."""
        c = Clinic(sc, configured=configured, **kw)
        c.prefix = os.path.join(c.root, "wine")
        drive = os.path.join(c.prefix, "drive_c")
        for folder in ("INFOMED/DATA", "SQL/DATA", "SQL/LOG"):
            os.makedirs(os.path.join(drive, folder))
        sc["drives"] = {"C": drive}
        sc.setdefault("default_data_path", "C:\\SQL\\DATA\\")
        sc.setdefault("default_log_path", "C:\\SQL\\LOG\\")
        c.__enter__()
        self.addCleanup(c.__exit__, None, None, None)
        if configured:
            os.makedirs(c.dest, exist_ok=True)
            shutil.copy(archive or ARCHIVE["path"], c.dest)
        return c

    def start_recovery(self, c, *args):
        """The recovery in the background, confirmed; its output is read when it ends."""
        env = c.env(WINEPREFIX=c.prefix)
        p = subprocess.Popen([c.native, "recuperar"] + list(args), env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, encoding="utf-8")
        p.stdin.write("RECUPERAR\n")
        p.stdin.flush()
        return p

    def wait_for_rule(self, c, index, process):
        deadline = time.time() + 60
        while not any(e.get("rule") == index for e in c.srv.statements("failure_rule")):
            self.assertIsNone(process.poll(), "the recovery ended before rule %d fired" % index)
            self.assertLess(time.time(), deadline)
            time.sleep(0.05)

    def gesden(self, c, database="GELITE"):
        """Gesden opened on another computer: a connection into the database."""
        conn = odbc.Connection(c.srv.conn_string(GESDEN["name"], GESDEN["password"], database, app="Gesden G5"))
        self.addCleanup(conn.close)
        return conn

    def recover(self, c, *args, stdin="RECUPERAR\n", **extra_env):
        env = c.env(WINEPREFIX=c.prefix, **util.fake_tools_env(c.records))
        env.pop("COPIA_CONTRASENA", None)
        env.update(extra_env)
        r = subprocess.run([c.native, "recuperar"] + list(args), env=env, input=stdin, capture_output=True,
                           text=True, encoding="utf-8", errors="replace", timeout=300)
        self.assertEqual(r.stderr, "")
        return r

    def database(self, c, name):
        for d in c.srv.state()["databases"]:
            if d["name"].lower() == name.lower():
                return d
        return None

    def handlers(self, c):
        """The statements of the recovery (not of the nightly run's login), by handler and target."""
        return [(s["handler"], s.get("target")) for s in c.srv.statements()
                if s.get("login") != LOGIN and s.get("handler")]

    def safety_archives(self, c):
        return [n for n in c.archives() if n.startswith(archive_names.SAFETY_PREFIX)]

    def again(self, out, label):
        """The arguments of the command the result gives to run again."""
        m = re.search(r"^%s: arcadel recuperar (.*)$" % label, out, re.M)
        self.assertIsNotNone(m, out)
        return shlex.split(m[1])

    def assert_nothing_changed(self, c, gelite_tables=CHANGED):
        done = {h for h, _ in self.handlers(c)}
        self.assertFalse(done & {"restore", "backup", "single_user", "multi_user"}, done)
        self.assertEqual(self.database(c, "GELITE")["tables"], gelite_tables)
        self.assertEqual(self.safety_archives(c), [])
        self.assert_clean(c)

    def assert_clean(self, c):
        """No decrypted or safety backup left in the staging folder, no lock."""
        self.assertEqual([n for n in c.staging_files() if n.endswith((".bak", ".partial"))], [])
        self.assertFalse(os.path.exists(os.path.join(c.state, "copia.lock")))


class RecoverTest(RecoverBase):
    def test_same_computer_saves_what_is_there_then_puts_the_archive_back(self):
        c = self.clinic(scenario())
        r = self.recover(c)
        self.assertEqual(r.returncode, 0, r.stdout)
        archive = os.path.join(c.dest, ARCHIVE["name"])
        self.assertIn("Copia: %s\n  del %s, " % (archive, archive_time()), r.stdout)
        self.assertRegex(r.stdout, r"  GELITE +\d+\.\d MB  se sustituye \(antes se guarda una copia de la actual\)\n")
        # The live database is back to the archive's rows, on its own files.
        gelite = self.database(c, "GELITE")
        self.assertEqual(gelite["tables"], TABLES)
        self.assertEqual(sorted(f["physical"] for f in gelite["files"]),
                         ["C:\\INFOMED\\DATA\\GELITE.mdf", "C:\\INFOMED\\DATA\\GELITE_log.ldf"])
        self.assertEqual(self.database(c, "GDOC")["tables"], {"Datos": 11})
        self.assertIn("  Filas en GELITE:\n" + "".join("    %-10s %8d\n" % (t, TABLES[t]) for t in ORDER), r.stdout)
        self.assertIn("  GELITE: integridad (DBCC CHECKDB) correcta\n  GDOC: integridad (DBCC CHECKDB) correcta\n",
                      r.stdout)
        # What was there before: a safety archive beside the copies that 7-Zip opens,
        # holding the live rows as they were.
        [safety] = self.safety_archives(c)
        path = os.path.join(c.dest, safety)
        self.assertTrue(r.stdout.endswith(
            "RESULTADO: Gesden recuperado de la copia del %s.\nLo que había antes está guardado en %s.\n"
            "Ya se puede abrir Gesden otra vez.\n" % (archive_time(), path)), r.stdout)
        out = tempfile.mkdtemp(prefix="arcadel-7z-")
        self.addCleanup(shutil.rmtree, out)
        z = seven_zip(["x", path, "-o" + out], COPY_PASSWORD)
        self.assertEqual(z.returncode, 0, z.stdout + z.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["GDOC.bak", "GELITE.bak", "LEEME.txt", "arcadel-manifiesto.json"])
        self.assertEqual(backup_header(os.path.join(out, "GELITE.bak"))["tables"], CHANGED)
        # Each database saved before any restore, every restore over the live one, then open to all.
        steps = [(h, t) for h, t in self.handlers(c) if h in ("backup", "restore", "multi_user", "checkdb")]
        self.assertEqual(steps, [("backup", "GELITE"), ("backup", "GDOC"), ("restore", "GELITE"),
                                 ("multi_user", "GELITE"), ("restore", "GDOC"), ("multi_user", "GDOC"),
                                 ("checkdb", "GELITE"), ("checkdb", "GDOC")])
        restores = [s for s in c.srv.statements() if s.get("handler") == "restore"]
        self.assertIn("WITH REPLACE", restores[0]["text"])
        # Retention never takes the safety archive for a nightly one.
        self.assertEqual(c.run("ahora").returncode, 0)
        self.assertIn(safety, c.archives())
        self.assert_clean(c)
        log = "\n".join(c.log_messages())
        self.assertIn("recuperación confirmada: %s" % archive, log)
        self.assertIn("recuperación terminada: Gesden recuperado de la copia del %s" % archive_time(), log)

    def test_new_computer_without_configuration(self):
        # Gesden's server reinstalled: no database yet, no Arcadel.
        c = self.clinic(scenario(databases=(), backup_login=False), configured=False)
        server = "--servidor=127.0.0.1,%d" % c.srv.port
        r = self.recover(c, server)
        self.assertEqual(r.returncode, 2)
        self.assertIn("este ordenador no tiene Arcadel configurado", r.stdout)
        # Brought on a stick under another name: its date is the one its LEEME.txt states.
        stick = shutil.copy(ARCHIVE["path"], os.path.join(c.root, "copia-usb.zip"))
        os.utime(stick, (1577836800, 1577836800))
        # A wrong password is asked again.
        r = self.recover(c, server, "--archivo", stick, stdin="otra clave\n%s\nRECUPERAR\n" % COPY_PASSWORD)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Esa contraseña no abre esta copia.\n", r.stdout)
        self.assertIn("Copia: %s\n  del %s, " % (stick, archive_time()), r.stdout)
        self.assertIn("  GELITE       ", r.stdout)
        self.assertIn("no existe ahora: se crea\n", r.stdout)
        gelite = self.database(c, "GELITE")
        self.assertEqual(gelite["tables"], TABLES)
        self.assertEqual(sorted(f["physical"] for f in gelite["files"]),
                         ["C:\\SQL\\DATA\\GELITE.mdf", "C:\\SQL\\LOG\\GELITE_log.ldf"])
        self.assertIsNotNone(self.database(c, "GDOC"))
        # Nothing existed, so there is nothing to save; the state directory was made as setup makes it.
        self.assertNotIn("Lo que había antes", r.stdout)
        self.assertFalse(os.path.exists(c.config_path()))
        # SQL Server's service may read the staging folder, as setup would have let it.
        grants = [call for call in c.calls("icacls") if call and call[0] == c.staging]
        # (by the SID of its service account, "NT Service\MSSQL$INFOMED").
        self.assertTrue(any(call[1:2] == ["/grant"] and call[2].startswith("*S-1-5-80-") for call in grants),
                        c.calls("icacls"))
        self.assertIn("recuperación terminada", c.log())
        self.assert_clean(c)
        # Arcadel set up again: its new login takes over the user that the databases
        # brought from the old server, and tonight's backup works.
        env = dict(util.fake_tools_env(c.records), USERDOMAIN="RECEPCION", COPIA_CONTRASENA=COPY_PASSWORD)
        r = c.run("configurar", "--servidor", "127.0.0.1,%d" % c.srv.port, **env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = c.run("ahora", **env)
        self.assertEqual(r.returncode, 0, c.log())

    def test_backup_login_made_again_since_the_archive_keeps_working(self):
        # Arcadel reinstalled since the archive: its login is another one to SQL Server.
        sc = scenario()
        for login in sc["logins"]:
            if login["name"] == LOGIN:
                login["sid"] = "0x" + "5A" * 16
        c = self.clinic(sc)
        r = self.recover(c)
        self.assertEqual(r.returncode, 0, r.stdout)
        r = c.run("ahora")
        self.assertEqual(r.returncode, 0, c.log())

    def test_archive_from_before_a_password_change(self):
        # The sealed password opens none of the old archives: the archive's is asked
        # for, and the safety copy takes the clinic's password of now.
        now_password = "La clave nueva de 2026"
        c = self.clinic(scenario(), zip_password=now_password)
        r = self.recover(c, stdin="%s\nRECUPERAR\n" % COPY_PASSWORD)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("La contraseña guardada no abre esta copia (¿es de antes de cambiarla?).\n", r.stdout)
        [safety] = self.safety_archives(c)
        z = seven_zip(["t", os.path.join(c.dest, safety)], now_password)
        self.assertEqual(z.returncode, 0, z.stdout + z.stderr)

    def test_only_the_databases_asked_for(self):
        c = self.clinic(scenario())
        r = self.recover(c, "--base", "NOEXISTE", "--base", "gdoc")
        self.assertEqual(r.returncode, 2)
        self.assertIn("ERROR: la copia no tiene la base NOEXISTE.\n", r.stdout)
        self.assert_nothing_changed(c)
        r = self.recover(c, "--base=gdoc")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("  GELITE ", r.stdout)
        self.assertEqual(self.database(c, "GDOC")["tables"], {"Datos": 11})
        self.assertEqual(self.database(c, "GELITE")["tables"], CHANGED)
        self.assertEqual({t for h, t in self.handlers(c) if h in ("backup", "restore")}, {"GDOC"})

    def test_refused_confirmation_changes_nothing(self):
        c = self.clinic(scenario())
        capitals = "\nCancelado: no se ha cambiado nada. Hay que escribir RECUPERAR en mayúsculas; vuelve a empezar.\n"
        for stdin, said in (("no\n", CANCELLED), ("recuperar\n", capitals), ("Recuperar\n", capitals), ("", CANCELLED),
                            ("RECUPERAR AHORA\n", CANCELLED)):
            r = self.recover(c, stdin=stdin)
            self.assertEqual(r.returncode, 2, stdin)
            self.assertTrue(r.stdout.endswith(said), r.stdout)
            self.assert_nothing_changed(c)

    def test_open_sessions_stop_unless_closed(self):
        sessions = [{"database": "GELITE", "host": "RECEPCION2", "program": "Gesden G5"},
                    {"database": "GDOC", "host": "GABINETE1", "program": "Gesden G5"}]
        sc = scenario()
        sc["sessions"] = sessions
        c = self.clinic(sc)
        r = self.recover(c)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Gesden está abierto con estas bases:\n  GELITE: RECEPCION2 (Gesden G5)\n"
                      "  GDOC: GABINETE1 (Gesden G5)\nERROR: cierra Gesden en todos los ordenadores", r.stdout)
        self.assert_nothing_changed(c)
        r = self.recover(c, "--cerrar-conexiones")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Estas conexiones se cerrarán al empezar", r.stdout)
        # Each database taken for one user (the recovery's own connection, inside it)
        # before what it holds is saved, and kept so until it is replaced.
        steps = [(h, t) for h, t in self.handlers(c) if h in ("single_user", "backup", "restore", "multi_user")]
        self.assertEqual(steps, [("single_user", "GELITE"), ("backup", "GELITE"), ("single_user", "GDOC"),
                                 ("backup", "GDOC"), ("restore", "GELITE"), ("multi_user", "GELITE"),
                                 ("restore", "GDOC"), ("multi_user", "GDOC")])
        inside = [(s["database"], s["target"]) for s in c.srv.statements()
                  if s.get("handler") in ("single_user", "backup") and s.get("login") != LOGIN]
        self.assertEqual(inside, [("GELITE", "GELITE")] * 2 + [("GDOC", "GDOC")] * 2)
        self.assertEqual(c.srv.state().get("sessions", []), [])
        self.assertEqual(self.database(c, "GELITE")["tables"], TABLES)

    def test_damaged_archive_stops_before_anything_is_touched(self):
        c = self.clinic(scenario())
        damage(os.path.join(c.dest, ARCHIVE["name"]), at=1 / 3)
        r = self.recover(c)
        self.assertEqual(r.returncode, 1)
        self.assertIn("ERROR: la copia está dañada y no se puede usar: ", r.stdout)
        self.assertNotIn("escribe RECUPERAR", r.stdout)
        self.assert_nothing_changed(c)

    def test_a_backup_that_fails_its_authentication_is_never_restored(self):
        # The backup decrypted into the staging folder as it is authenticated goes again when
        # its code is wrong; a backup not recovered (--base=GDOC) is authenticated in the same
        # read. Either way before the question.
        for options in ([], ["--base=GDOC"]):
            with self.subTest(options=options):
                c = self.clinic(scenario())
                zipsurgery.break_code(os.path.join(c.dest, ARCHIVE["name"]), "GELITE.bak")
                r = self.recover(c, *options)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("ERROR: la copia está dañada y no se puede usar: GELITE.bak: la copia está dañada: su "
                              "contenido no coincide con su comprobación AES\nNo se ha cambiado nada.", r.stdout)
                self.assertNotIn("escribe RECUPERAR", r.stdout)
                self.assertNotIn("headeronly", {h for h, _ in self.handlers(c)})
                self.assert_nothing_changed(c)

    def test_the_archive_is_read_once_before_the_question(self):
        # At the question every backup is decrypted and proven already: the archive is never
        # read again, and emptied meanwhile it still puts the databases back.
        c = self.clinic(scenario())
        env = c.env(WINEPREFIX=c.prefix, **util.fake_tools_env(c.records))
        env.pop("COPIA_CONTRASENA", None)
        p = subprocess.Popen([c.native, "recuperar"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(p.kill)
        out, deadline = b"", time.time() + 60
        while b"escribe RECUPERAR" not in out:
            ready, _, _ = select.select([p.stdout], [], [], max(0, deadline - time.time()))
            chunk = os.read(p.stdout.fileno(), 65536) if ready else b""
            self.assertTrue(chunk, out.decode("utf-8", "replace"))
            out += chunk
        self.assertIn(b"  la copia se lee entera: correcta\n", out)
        self.assertEqual([n for n in c.staging_files() if n.endswith(".bak")],
                         ["recuperar-GDOC.bak", "recuperar-GELITE.bak"])
        self.assertEqual([h for h, _ in self.handlers(c) if h == "headeronly"], ["headeronly"] * 2)
        os.truncate(os.path.join(c.dest, ARCHIVE["name"]), 0)
        rest, _ = p.communicate(b"RECUPERAR\n", timeout=120)
        text = (out + rest).decode("utf-8")
        self.assertEqual(p.returncode, 0, text)
        self.assertEqual(self.database(c, "GELITE")["tables"], TABLES)
        self.assertEqual(self.database(c, "GDOC")["tables"], {"Datos": 11})
        self.assert_clean(c)

    def test_interrupted_while_the_archive_is_read(self):
        # Ctrl-C before the question: what was decrypted goes, and nothing is asked or changed.
        slow = [{"statement": "^RESTORE HEADERONLY", "action": "delay", "seconds": 60, "times": 1}]
        c = self.clinic(scenario(failures=slow))
        recovery = self.start_recovery(c)
        self.wait_for_rule(c, 0, recovery)
        self.assertIn("recuperar-GELITE.bak", c.staging_files())
        recovery.send_signal(signal.SIGINT)
        out, _ = recovery.communicate(timeout=30)
        self.assertEqual(recovery.returncode, 1, out)
        self.assertTrue(out.endswith("RECUPERACIÓN INTERRUMPIDA: no ha terminado; la copia descifrada se ha borrado.\n"
                                     "No se ha cambiado nada.\n"), out)
        self.assertNotIn("escribe RECUPERAR", out)
        self.assert_nothing_changed(c)

    def test_live_database_that_cannot_be_saved_asks_again(self):
        c = self.clinic(scenario(gelite={"damaged": True}))
        r = self.recover(c)  # the second answer never comes
        self.assertEqual(r.returncode, 2)
        self.assertIn("  GELITE: no se puede copiar lo que hay ahora: ", r.stdout)
        self.assertIn("AVISO: lo que hay ahora en GELITE no se puede guardar antes", r.stdout)
        self.assertTrue(r.stdout.endswith(CANCELLED))
        self.assertFalse({"restore"} & {h for h, _ in self.handlers(c)})
        self.assertEqual(self.safety_archives(c), [])
        self.assert_clean(c)
        r = self.recover(c, stdin="RECUPERAR\nSIN COPIA\n")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.database(c, "GELITE")["tables"], TABLES)
        # What could be saved is: GDOC.
        [safety] = self.safety_archives(c)
        z = seven_zip(["l", os.path.join(c.dest, safety)], COPY_PASSWORD)
        self.assertIn("GDOC.bak", z.stdout)
        self.assertNotIn("GELITE.bak", z.stdout)

    def test_database_left_mid_restore_is_replaced_without_asking_again(self):
        # What a recovery that failed part-way leaves: running it again just goes on.
        c = self.clinic(scenario(gdoc={"state": "RESTORING"}))
        r = self.recover(c)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("  GDOC: está a medio restaurar (una recuperación anterior no terminó): no hay nada que "
                      "guardar\n", r.stdout)
        self.assertNotIn("SIN COPIA", r.stdout)
        self.assertEqual(self.database(c, "GDOC")["state"], "ONLINE")
        [safety] = self.safety_archives(c)
        z = seven_zip(["l", os.path.join(c.dest, safety)], COPY_PASSWORD)
        self.assertIn("GELITE.bak", z.stdout)
        self.assertNotIn("GDOC.bak", z.stdout)

    def test_failure_part_way_names_each_database_and_the_command(self):
        # An archive whose GDOC backup was damaged on its way to the disk: its RESTORE
        # starts, finds the damage and leaves GDOC mid-restore, as SQL Server does.
        nightly = gesden_scenario(databases=("GELITE", "GDOC"), template=TEMPLATE.get())
        nightly["databases"][1]["damaged_backup"] = True
        with Clinic(nightly) as n:
            self.assertEqual(n.run("ahora").returncode, 0, n.log())
            folder = tempfile.mkdtemp(prefix="arcadel-damaged-")
            self.addCleanup(shutil.rmtree, folder)
            bad = shutil.copy(os.path.join(n.dest, n.archives()[0]), folder)
        c = self.clinic(scenario(), archive=bad)
        r = self.recover(c)
        self.assertEqual(r.returncode, 1, r.stdout)
        [safety] = self.safety_archives(c)
        archive = os.path.join(c.dest, os.path.basename(bad))
        self.assertIn("  ERROR recuperando GDOC: ", r.stdout)
        self.assertTrue(r.stdout.endswith(
            "RESULTADO: la recuperación NO ha terminado (ver arriba).\n"
            "  GELITE: recuperada.\n"
            "  GDOC: ha quedado como la dejó SQL Server: puede que no se abra.\n"
            "Lo que había antes está guardado en %s.\n"
            "Para recuperar las que faltan: arcadel recuperar --archivo=\"%s\" --base=GDOC\n" %
            (os.path.join(c.dest, safety), archive) + NOT_YET), r.stdout)
        self.assertEqual(self.database(c, "GELITE")["tables"], TABLES)
        self.assertEqual(self.database(c, "GDOC")["state"], "RESTORING")
        self.assertIn("RECUPERACIÓN FALLIDA: ", c.log())
        self.assert_clean(c)
        # estado says so until a nightly run has gone by.
        e = c.run("estado")
        self.assertEqual(e.returncode, 1)
        self.assertRegex(e.stdout, r"\nÚltima recuperación: \d\d/\d\d/\d{4} \d\d:\d\d · NO TERMINADA\n"
                                   r"  de la copia %s \(del \d\d/\d\d/\d{4} \d\d:\d\d\)\n"
                                   r"  sin recuperar: GDOC \(a medias\)\n"
                                   r"  AVISO: la recuperación no terminó bien y no ha habido ninguna copia desde\n"
                                   r"  entonces: avisa a tu técnico\.\n"
                                   r"Copias de antes de recuperar: 1 \(\d+\.\d MB\), la última del " % re.escape(
                                       os.path.basename(bad)))

    def test_refused_restore_changes_nothing_and_the_command_finishes(self):
        # Someone reconnected just as GDOC's RESTORE came: SQL Server refuses it before it
        # starts, GDOC stays as it was, open to everyone.
        refused = {"statement": "^RESTORE DATABASE", "database": "GDOC", "action": "error", "times": 1,
                   "errors": [{"number": 3101, "class": 16, "state": 1,
                               "message": "Exclusive access could not be obtained because the database is in use."},
                              {"number": 3013, "class": 16, "state": 1,
                               "message": "RESTORE DATABASE is terminating abnormally."}]}
        c = self.clinic(scenario(failures=[refused]))
        r = self.recover(c)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("RESULTADO: la recuperación NO ha terminado (ver arriba).\n  GELITE: recuperada.\n"
                      "  GDOC: no se ha cambiado.\n", r.stdout)
        self.assertNotIn("puede que no se abra", r.stdout)
        gdoc = self.database(c, "GDOC")
        self.assertEqual((gdoc["state"], gdoc["user_access"], gdoc["tables"]), ("ONLINE", "MULTI_USER", {"Documentos": 99}))
        # The command given puts back what is missing, and only that.
        args = self.again(r.stdout, "Para recuperar las que faltan")
        self.assertEqual(args, ["--archivo=" + os.path.join(c.dest, ARCHIVE["name"]), "--base=GDOC"])
        r = self.recover(c, *args)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("  GELITE ", r.stdout)
        self.assertEqual(self.database(c, "GDOC")["tables"], {"Datos": 11})
        # estado shows the last recovery and both safety copies, newest first.
        e = c.run("estado")
        self.assertRegex(e.stdout, r"\nÚltima recuperación: \d\d/\d\d/\d{4} \d\d:\d\d · correcta\n"
                                   r"  de la copia %s \(del %s\)\nCopias de antes de recuperar: 2 \(\d+\.\d MB\), "
                                   r"la última del " % (re.escape(ARCHIVE["name"]), re.escape(archive_time())))
        self.assertNotIn("AVISO: la recuperación", e.stdout)

    def test_failures_before_any_restore_change_nothing(self):
        # (failure rule, options, what the recovery says)
        file_list = {"statement": "^RESTORE FILELISTONLY", "action": "error", "times": 1,
                     "errors": [{"number": 3241, "class": 16, "state": 0, "message": "The media family on device "
                                 "'x' is incorrectly formed. SQL Server cannot process this media family."},
                                {"number": 3013, "class": 16, "state": 1,
                                 "message": "RESTORE FILELIST is terminating abnormally."}]}
        single_user = {"statement": "SET SINGLE_USER", "database": "GDOC", "action": "error",
                       "errors": [{"number": 5061, "class": 16, "state": 1, "message": "ALTER DATABASE failed "
                                   "because a lock could not be placed on database 'GDOC'. Try again later."},
                                  {"number": 5069, "class": 16, "state": 1,
                                   "message": "ALTER DATABASE statement failed."}]}
        for rule, options, said in (
                (file_list, [], "  ERROR leyendo la copia de GELITE: "),
                (single_user, ["--cerrar-conexiones"], "ERROR: no se pudo reservar la base GDOC para la recuperación "
                                                      "(sql_5061): ")):
            with self.subTest(said=said):
                c = self.clinic(scenario(failures=[rule]))
                r = self.recover(c, *options)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(said, r.stdout)
                self.assertTrue(r.stdout.endswith(
                    NOTHING_RECOVERED + "Para volver a intentarlo: arcadel recuperar --archivo=\"%s\"%s\n" % (
                        os.path.join(c.dest, ARCHIVE["name"]), "".join(" " + o for o in options))), r.stdout)
                self.assertNotIn("restore", {h for h, _ in self.handlers(c)})
                self.assertEqual(self.database(c, "GELITE")["tables"], CHANGED)
                for db in ("GELITE", "GDOC"):
                    self.assertEqual(self.database(c, db)["user_access"], "MULTI_USER", db)
                self.assertEqual(self.safety_archives(c), [])
                self.assert_clean(c)

    def test_nobody_gets_in_between_the_safety_copy_and_the_restore(self):
        # While GDOC is being saved, GELITE is saved already and not yet replaced:
        # Gesden on another computer cannot open it, with the option or without.
        for options, sessions in (([], []),
                                  (["--cerrar-conexiones"], [{"database": "GELITE", "host": "RECEPCION2",
                                                              "program": "Gesden G5"}])):
            with self.subTest(options=options):
                slow = {"statement": "^BACKUP DATABASE", "database": "GDOC", "login": WINDOWS_USER,
                        "action": "delay", "seconds": 3, "times": 1}
                sc = scenario(failures=[slow])
                sc["sessions"] = sessions
                c = self.clinic(sc)
                recovery = self.start_recovery(c, *options)
                self.wait_for_rule(c, 0, recovery)
                with self.assertRaises(odbc.OdbcError) as cm:
                    self.gesden(c)
                self.assertEqual(cm.exception.natives[:1], [924])
                out, _ = recovery.communicate(timeout=60)
                self.assertEqual(recovery.returncode, 0, out)
                self.assertEqual(self.database(c, "GELITE")["tables"], TABLES)
                # Open to everyone again.
                self.gesden(c).execute("SELECT 1")

    def test_gesden_opened_after_the_plan_stops_with_nothing_changed(self):
        # Nobody had Gesden open when the plan was shown; someone opens it while the
        # archive is decrypted. Without --cerrar-conexiones that session is never ended.
        slow = {"statement": "^RESTORE HEADERONLY", "action": "delay", "seconds": 2, "times": 1}
        c = self.clinic(scenario(failures=[slow]))
        recovery = self.start_recovery(c)
        self.wait_for_rule(c, 0, recovery)
        gesden = self.gesden(c)
        out, _ = recovery.communicate(timeout=60)
        self.assertEqual(recovery.returncode, 1, out)
        self.assertIn("\nGesden se ha abierto con GELITE mientras tanto:\n  GELITE: %s (Gesden G5)\n"
                      "ERROR: cierra Gesden en todos los ordenadores y vuelve a empezar.\nNo se ha cambiado nada."
                      % socket.gethostname(), out)
        self.assertIn(NOTHING_RECOVERED, out)
        self.assert_nothing_changed(c)
        gesden.execute("SELECT 1")

    def test_a_new_database_never_overwrites_a_file_already_there(self):
        # GDOC does not exist on this server, but a file sits where it would go.
        c = self.clinic(scenario(databases=("GELITE",)))
        there = os.path.join(c.prefix, "drive_c", "SQL", "DATA", "GDOC.mdf")
        with open(there, "w") as f:
            f.write("la copia que dejó el técnico\n")
        r = self.recover(c)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("ERROR: ya hay un archivo en C:\\SQL\\DATA\\GDOC.mdf,\ndonde iría la base GDOC. No se "
                      "sobrescribe: puede ser una copia que alguien\ndejó ahí. Muévelo a otra carpeta y vuelve a "
                      "empezar.\n" + NOTHING_RECOVERED, r.stdout)
        self.assert_nothing_changed(c)
        # Where the program cannot look into SQL Server's folder, SQL Server itself
        # refuses: a new database is restored without REPLACE.
        r = self.recover(c, WINEPREFIX=os.path.join(c.root, "otro"))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("  GELITE: recuperada.\n  GDOC: no se ha creado (no existía).\n", r.stdout)
        restores = {s["target"]: s["text"] for s in c.srv.statements() if s.get("handler") == "restore"}
        self.assertIn("WITH REPLACE,", restores["GELITE"])
        self.assertNotIn("REPLACE", restores["GDOC"])
        self.assertIsNone(self.database(c, "GDOC"))
        with open(there) as f:
            self.assertEqual(f.read(), "la copia que dejó el técnico\n")

    def test_run_lock_keeps_nightly_run_and_recovery_apart(self):
        slow = [{"statement": "^BACKUP DATABASE", "login": LOGIN, "action": "delay", "seconds": 4, "times": 1},
                {"statement": "^RESTORE DATABASE", "action": "delay", "seconds": 8, "times": 1}]
        c = self.clinic(scenario(failures=slow))
        lock = os.path.join(c.state, "copia.lock")
        nightly = c.popen("ahora")
        deadline = time.time() + 30
        while not os.path.exists(lock) and time.time() < deadline:
            time.sleep(0.05)
        r = self.recover(c)
        self.assertEqual(r.returncode, 1)
        self.assertIn("ERROR: ya hay una copia, una prueba o una recuperación en marcha en este\nordenador", r.stdout)
        nightly.communicate(timeout=60)
        self.assertEqual(nightly.returncode, 0)
        self.assert_nothing_changed(c)
        # And the other way round: the nightly run does not wait for a recovery.
        recovery = subprocess.Popen([c.native, "recuperar"], env=c.env(), stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        recovery.stdin.write("RECUPERAR\n")
        recovery.stdin.flush()
        deadline = time.time() + 30
        # The safety copy is made: the first restore, which takes its time, comes next.
        while not any(h == "backup" for h, _ in self.handlers(c)) and time.time() < deadline:
            time.sleep(0.05)
        r = c.run("ahora")
        self.assertEqual(r.returncode, 1)
        self.assertIn("COPIA FALLIDA: hay una recuperación de Gesden en marcha en este ordenador; esta copia no se "
                      "hace", c.log())
        out, _ = recovery.communicate(timeout=60)
        self.assertEqual(recovery.returncode, 0, out)

    def test_interrupted_during_a_restore(self):
        slow = [{"statement": "^RESTORE DATABASE", "action": "delay", "seconds": 60, "times": 1}]
        c = self.clinic(scenario(failures=slow))
        env = c.env(**util.fake_tools_env(c.records))
        recovery = subprocess.Popen([c.native, "recuperar"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True, encoding="utf-8")
        recovery.stdin.write("RECUPERAR\n")
        recovery.stdin.flush()
        deadline = time.time() + 60
        while not any(e.get("rule") == 0 for e in c.srv.statements("failure_rule")) and time.time() < deadline:
            time.sleep(0.05)
        recovery.send_signal(signal.SIGINT)
        out, _ = recovery.communicate(timeout=30)
        self.assertEqual(recovery.returncode, 1, out)
        self.assertIn("RECUPERACIÓN INTERRUMPIDA: no ha terminado; la copia descifrada se ha borrado.\n", out)
        [safety] = self.safety_archives(c)
        self.assertIn("  GELITE: ha quedado como la dejó SQL Server: puede que no se abra.\n"
                      "  GDOC: no se ha cambiado.\n", out)
        self.assertIn("Lo que había antes está guardado en %s.\n" % os.path.join(c.dest, safety), out)
        self.assert_clean(c)


class WindowsBuildRecoverTest(RecoverBase):
    """arcadel.exe under Wine on the same computer: tonight's archive put back."""
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix")

    def test_same_computer_under_wine(self):
        # The nightly archive records the archive's rows; Gesden has changed since.
        sc = scenario(gelite={"backup_tables": dict(TABLES)}, extra_logins=WINDOWS_LOGINS)
        with WineClinic(sc, self.PREFIX, databases=["GELITE", "GDOC"]) as c:
            data = c.host("C:\\INFOMED\\DATA")
            os.makedirs(data, exist_ok=True)
            self.addCleanup(shutil.rmtree, os.path.dirname(data), True)
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-2000:])
            archive = c.status()["archivo"]
            r = wine([util.WINDOWS, "recuperar"], c.env(), stdin="RECUPERAR\n")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-2000:])
            [safety] = self.safety_archives(c)
            when = re.search(r"(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})\.zip$", archive)
            self.assertTrue(r.stdout.endswith(
                "RESULTADO: Gesden recuperado de la copia del %s/%s/%s %s:%s.\n" % (
                    when[3], when[2], when[1], when[4], when[5]) +
                "Lo que había antes está guardado en %s\\%s.\nYa se puede abrir Gesden otra vez.\n" % (
                    WIN_STATE + "\\copias", safety)), r.stdout)
            self.assertEqual(self.database(c, "GELITE")["tables"], TABLES)
            restore = [s for s in c.srv.statements() if s.get("handler") == "restore"][0]
            self.assertEqual(restore["params"]["@p2"], WIN_STATE + "\\temporal\\recuperar-GELITE.bak")
            self.assertEqual(sorted(restore["params"][k] for k in ("@p4", "@p6")),
                             ["C:\\INFOMED\\DATA\\GELITE.mdf", "C:\\INFOMED\\DATA\\GELITE_log.ldf"])
            z = seven_zip(["l", os.path.join(c.dest, safety)], COPY_PASSWORD)
            self.assertEqual(z.returncode, 0, z.stdout + z.stderr)
            self.assertIn("GELITE.bak", z.stdout)
            self.assert_clean(c)
            # Each database held by the recovery's own connection, inside it, from its
            # safety copy to its restore.
            steps = [(s["handler"], s["target"], s["database"]) for s in c.srv.statements()
                     if s.get("handler") in ("single_user", "backup", "restore") and s.get("login") != LOGIN]
            self.assertEqual(steps, [("single_user", "GELITE", "GELITE"), ("backup", "GELITE", "GELITE"),
                                     ("single_user", "GDOC", "GDOC"), ("backup", "GDOC", "GDOC"),
                                     ("restore", "GELITE", "master"), ("restore", "GDOC", "master")])
            e = c.run("estado")
            self.assertRegex(e.stdout, r"\nÚltima recuperación: \d\d/\d\d/\d{4} \d\d:\d\d · correcta\n"
                                       r"  de la copia %s \(del \d\d/\d\d/\d{4} \d\d:\d\d\)\n"
                                       r"Copias de antes de recuperar: 1 \(\d+\.\d MB\), la última del " %
                             re.escape(archive.rsplit("\\", 1)[-1]))

    def test_new_database_over_a_file_already_there_under_wine(self):
        # The shared archive holds GDOC, which this server lacks; a file sits at the
        # instance's default data folder under GDOC's name.
        sc = scenario(databases=("GELITE",), extra_logins=WINDOWS_LOGINS)
        sc.update(default_data_path="C:\\SQL\\DATA\\", default_log_path="C:\\SQL\\LOG\\")
        with WineClinic(sc, self.PREFIX, databases=["GELITE"]) as c:
            for folder in ("C:\\INFOMED\\DATA", "C:\\SQL\\DATA", "C:\\SQL\\LOG"):
                os.makedirs(c.host(folder), exist_ok=True)
                self.addCleanup(shutil.rmtree, os.path.dirname(c.host(folder)), True)
            there = c.host("C:\\SQL\\DATA\\GDOC.mdf")
            with open(there, "w") as f:
                f.write("la copia que dejó el técnico\n")
            os.makedirs(c.dest, exist_ok=True)
            shutil.copy(ARCHIVE["path"], c.dest)
            r = wine([util.WINDOWS, "recuperar"], c.env(), stdin="RECUPERAR\n")
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr[-2000:])
            self.assertIn("ERROR: ya hay un archivo en C:\\SQL\\DATA\\GDOC.mdf,\ndonde iría la base GDOC.", r.stdout)
            self.assertTrue(r.stdout.endswith(NOTHING_RECOVERED + "Para volver a intentarlo: arcadel recuperar "
                                              "--archivo=\"%s\\%s\"\n" % (WIN_STATE + "\\copias", ARCHIVE["name"])),
                            r.stdout)
            self.assert_nothing_changed(c)
            with open(there) as f:
                self.assertEqual(f.read(), "la copia que dejó el técnico\n")


if __name__ == "__main__":
    unittest.main()

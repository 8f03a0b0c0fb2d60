"""Archives proved for their whole life, end to end through the real program
against the test SQL Server: what ransomware, a sync client or somebody
without the copy password does to archives after their night is noticed by the
nightly run and by "estado", and an archive whose contents were tampered with
is refused by the restore test and the recovery before anything is used."""
import datetime
import json
import os
import random
import shutil
import subprocess
import unittest

from tests.e2e import names as archive_names
from tests.e2e import util, zipsurgery
from tests.e2e.clinic import LOGIN, WINDOWS_USER, Clinic, Template, gesden_scenario, seven_zip
from tests.e2e.wineclinic import WINDOWS_LOGINS, WineClinic
from tests.sqlserver import odbc

TEMPLATE = Template(128 * 1024)
ASCII_PASSWORD = "clave-de-la-clinica-2026"
ZIPWRITE = os.path.join(util.ROOT, "build", "native", "arcadel_zipwrite")
REFUSED = "ERROR: la copia no es la que hizo Arcadel: "


def tearDownModule():
    TEMPLATE.remove()


def scenario():
    return gesden_scenario(databases=("GELITE", "GDOC"), template=TEMPLATE.get())


# Every run of a test at a minute of its own, all in the past: archive names
# carry the minute, and a run in the future would be a problem of its own.
START = datetime.datetime.now().replace(second=0, microsecond=0) - datetime.timedelta(minutes=40)


def nights_before(n):
    """The same minute of each of the n days before the first run, oldest first."""
    return [START - datetime.timedelta(days=d) for d in range(n, 0, -1)]


def keep_time_of(path, change):
    """Changes a file and gives it back its modification time, as a careful attacker would."""
    st = os.stat(path)
    change(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def random_bytes(path):
    with open(path, "r+b") as f:
        f.write(random.Random(7).randbytes(os.path.getsize(path)))


class ProvedClinic(unittest.TestCase):
    def setUp(self):
        self.minute = START

    def clinic(self, n_before=3, **kw):
        """A clinic with n_before earlier nights and tonight's archive, all made by the program."""
        c = self.fresh_clinic(**kw)
        self.earlier = c.earlier_nights(*nights_before(n_before))
        self.tonight = self.night(c)["archivo"]
        return c

    def fresh_clinic(self, **kw):
        """(Retention keeps everything unless a test says otherwise: the runs share one day.)"""
        kw.setdefault("databases", ["GELITE", "GDOC"])
        kw.setdefault("retention", "todo")
        c = Clinic(scenario(), **kw)
        c.__enter__()
        self.addCleanup(c.__exit__, None, None, None)
        return c

    def estado(self, c, *args):
        r = c.run("estado", *args)
        self.assertEqual(r.stderr, "")
        return r

    def night(self, c, ok=True):
        """One more nightly run, a minute after the last: it fails nothing that the folder's changes did."""
        self.minute += datetime.timedelta(minutes=1)
        r = c.run_at(self.minute, "ahora")
        st = c.status()
        if ok:
            self.assertEqual(r.returncode, 0, c.log())
            self.assertEqual((st["status"], st["verificada"]), ("ok", True), st)
        return st


class NightlyLookTest(ProvedClinic):
    def test_an_untouched_destination_has_no_problem(self):
        c = self.clinic()
        st = self.night(c)
        self.assertNotIn("aviso", st)
        self.assertEqual(st["copias_guardadas"], 5)
        r = self.estado(c)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("AVISO", r.stdout)
        with open(os.path.join(c.state, "historial.json"), encoding="utf-8") as f:
            ledger = json.load(f)
        self.assertEqual(sorted(e["nombre"] for e in ledger["copias"]), c.archives())
        self.assertTrue(all(len(e["sha256"]) == 64 and "problema" not in e for e in ledger["copias"]), ledger)
        # One archive read back again each night, the one read longest ago.
        reread = [m for m in c.log_messages() if m.endswith("leída otra vez entera: correcta")]
        self.assertEqual(reread[-1], "  copia %s leída otra vez entera: correcta" % os.path.basename(self.earlier[0]))

    def test_random_bytes_of_the_same_size_over_older_archives_are_noticed(self):
        c = self.clinic()
        # As ransomware writes (later than the night it was made): the listing shows it at once.
        random_bytes(self.earlier[2])
        later = os.path.getmtime(self.earlier[2]) + 3600
        os.utime(self.earlier[2], (later, later))
        r = self.estado(c)
        self.assertEqual(r.returncode, 1)
        self.assertIn("  AVISO: la copia %s ha cambiado después de comprobarse: puede ser un virus. No la borres y "
                      "avisa a tu técnico." % os.path.basename(self.earlier[2]), r.stdout)
        # With its time given back, only reading it again tells: it is read on its turn,
        # the archive read longest ago being next.
        with open(os.path.join(c.state, "historial.json"), encoding="utf-8") as f:
            ledger = json.load(f)
        next_read = min((e for e in ledger["copias"] if e["nombre"] != os.path.basename(self.tonight)),
                        key=lambda e: e["revisada"])["nombre"]
        keep_time_of(os.path.join(c.dest, next_read), random_bytes)
        st = self.night(c)
        self.assertIn("las copias %s, %s han cambiado después de comprobarse: puede ser un virus." % tuple(
            sorted([next_read, os.path.basename(self.earlier[2])])), st["aviso"])
        r = self.estado(c)
        self.assertEqual(r.returncode, 1)
        self.assertIn("ESTADO: HAY UN PROBLEMA", r.stdout)
        self.assertTrue(os.path.exists(os.path.join(c.dest, next_read)))

    def test_ransomware_renames_to_locked(self):
        c = self.clinic()
        locked = self.earlier[0] + ".locked"
        os.rename(self.earlier[0], locked)
        st = self.night(c)
        name = os.path.basename(self.earlier[0])
        self.assertIn("falta 1 copia que Arcadel no ha borrado: %s." % name, st["aviso"])
        self.assertIn("hay un archivo que no es de Arcadel (%s): puede ser un virus." % os.path.basename(locked),
                      st["aviso"])
        self.assertEqual(st["copias_guardadas"], 4)
        r = self.estado(c)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("arcadel estado --aceptar-cambios", r.stdout)

        # The technician takes note: logged, and no longer a problem.
        r = self.estado(c, "--aceptar-cambios")
        self.assertIn("Anotado (ya no se avisa de ello): %s, %s\n" % (name, os.path.basename(locked)), r.stdout)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertTrue(any(m.startswith("cambios en la carpeta de las copias anotados por el técnico: ")
                            for m in c.log_messages()))
        self.assertNotIn("aviso", self.night(c))
        self.assertTrue(os.path.exists(locked))

    def test_five_of_six_archives_deleted(self):
        c = self.clinic(n_before=5)
        for path in self.earlier:
            os.remove(path)
        r = self.estado(c)
        self.assertEqual(r.returncode, 1)
        self.assertIn("faltan 5 copias que Arcadel no ha borrado", r.stdout)
        st = self.night(c)
        self.assertIn("faltan 5 copias que Arcadel no ha borrado", st["aviso"])
        self.assertEqual(st["copias_guardadas"], 2)

    def test_tonights_archive_cut_short_then_deleted(self):
        c = self.clinic(n_before=1)
        with open(self.tonight, "r+b") as f:
            f.truncate(os.path.getsize(self.tonight) * 2 // 3)
        r = self.estado(c)
        self.assertEqual(r.returncode, 1)
        self.assertIn("  AVISO: la copia %s ha cambiado de tamaño desde que se comprobó" % os.path.basename(self.tonight),
                      r.stdout)
        # A failed night after it names the good one left, never the damaged one.
        cfg = c.config()
        cfg["sql_server"] = "127.0.0.1,1"
        c.write_config(cfg)
        self.minute += datetime.timedelta(minutes=1)
        self.assertEqual(c.run_at(self.minute, "ahora").returncode, 1)
        r = self.estado(c)
        good = [line for line in r.stdout.splitlines() if line.startswith("  Última copia buena:")]
        self.assertEqual(good, ["  Última copia buena: %s (%s)" % (
            archive_names.time_of(os.path.basename(self.earlier[0])).strftime("%d/%m/%Y %H:%M"),
            os.path.basename(self.earlier[0]))])
        os.remove(self.tonight)
        c.write_config()
        st = self.night(c)
        self.assertIn("falta 1 copia que Arcadel no ha borrado: %s." % os.path.basename(self.tonight), st["aviso"])

    def test_retention_leaves_a_changed_archive_and_prunes_the_good_ones(self):
        c = self.clinic(n_before=3, retention="todo")
        cfg = c.config()
        cfg["retencion"] = "diarias:1"
        c.write_config(cfg)
        with open(self.earlier[1], "ab") as f:
            f.write(b"x")
        st = self.night(c)
        self.assertEqual(sorted(st["borradas"]),
                         sorted(os.path.basename(p) for p in (self.earlier[0], self.earlier[2], self.tonight)))
        self.assertTrue(os.path.exists(self.earlier[1]))
        self.assertEqual(st["copias_guardadas"], 1)


class ForgedArchiveTest(ProvedClinic):
    """Done with a hex editor and no password: each is refused before anything of the archive is used."""

    def refused(self, c, archive, error):
        before = len(c.srv.statements())
        r = c.run("restaurar-prueba", "--archivo", archive)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn(error, r.stdout)
        self.assertNotIn("RESTORE VERIFYONLY correcto", r.stdout)
        restored = [s for s in c.srv.statements()[before:] if s.get("handler") in ("restore", "verifyonly")]
        self.assertEqual(restored, [])
        databases = c.srv.state()["databases"]
        r = subprocess.run([c.native, "recuperar", "--archivo", archive], env=c.env(**util.fake_tools_env(c.records)),
                           input="RECUPERAR\n", capture_output=True, text=True, encoding="utf-8", timeout=300)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn(error, r.stdout)
        self.assertIn("no se ha", r.stdout.lower())
        self.assertFalse({s.get("handler") for s in c.srv.statements()[before:]} & {"restore", "backup", "single_user"})
        self.assertEqual(c.srv.state()["databases"], databases)

    def test_an_entry_renamed_in_the_central_directory(self):
        # A standard user drops GDOC's backup into an included folder; after one night its
        # entry is renamed GELITE.bak in the archive, and GELITE's own entry out of the way.
        c = self.fresh_clinic(zip_password=ASCII_PASSWORD)
        first = self.night(c)["archivo"]
        x = seven_zip(["e", "-o" + os.path.join(c.root, "x"), first, "GDOC.bak"], ASCII_PASSWORD)
        self.assertEqual(x.returncode, 0, x.stdout)
        rx = os.path.join(c.root, "Rx")
        os.makedirs(rx)
        shutil.copy(os.path.join(c.root, "x", "GDOC.bak"), os.path.join(rx, "otra.bak"))
        c.folders = [rx]
        c.write_config()
        os.remove(first)
        archive = self.night(c)["archivo"]
        usb = os.path.join(c.root, "usb.zip")
        shutil.copy(archive, usb)
        zipsurgery.rename_entries(usb, {"GELITE.bak": "carpetas/Rx/gelite.bak", "carpetas/Rx/otra.bak": "GELITE.bak"})
        self.refused(c, usb, REFUSED)

    def test_the_list_or_the_readme_from_another_archive(self):
        c = self.clinic(n_before=1)
        for taken in ("arcadel-manifiesto.json", "LEEME.txt"):
            with self.subTest(taken):
                forged = os.path.join(c.root, "otra-%s.zip" % taken)
                shutil.copy(self.tonight, forged)
                zipsurgery.take_entries(forged, self.earlier[0], {taken})
                self.refused(c, forged, REFUSED)

    def test_the_list_taken_away(self):
        c = self.clinic(n_before=0)
        forged = os.path.join(c.root, "sin-lista.zip")
        shutil.copy(self.tonight, forged)
        zipsurgery.drop_entries(forged, {"arcadel-manifiesto.json"})
        self.refused(c, forged, "ERROR: a la copia le falta su lista de contenido (arcadel-manifiesto.json)")

    def test_a_backup_of_gdoc_named_gelite(self):
        # An archive as earlier versions made them (no list): SQL Server's own header tells.
        c = self.fresh_clinic(zip_password=ASCII_PASSWORD)
        archive = self.night(c)["archivo"]
        baks = os.path.join(c.root, "baks")
        self.assertEqual(seven_zip(["e", "-o" + baks, archive, "GDOC.bak"], ASCII_PASSWORD).returncode, 0)
        with open(os.path.join(baks, "LEEME.txt"), "w") as f:
            f.write("Arcadel 0.3.1\r\nFecha: 01/12/2026 00:30\r\n")
        old = os.path.join(c.root, "antigua.zip")
        subprocess.run([ZIPWRITE, old, "GELITE.bak=" + os.path.join(baks, "GDOC.bak"),
                        "LEEME.txt=" + os.path.join(baks, "LEEME.txt")],
                       input=ASCII_PASSWORD + "\n", text=True, check=True, capture_output=True)
        self.refused(c, old, "GELITE.bak es en realidad una copia de la base GDOC")

    def test_an_older_archive_without_a_list_is_taken_with_one_line(self):
        c = self.fresh_clinic(zip_password=ASCII_PASSWORD)
        archive = self.night(c)["archivo"]
        baks = os.path.join(c.root, "baks")
        for name in ("GELITE.bak", "GDOC.bak"):
            self.assertEqual(seven_zip(["e", "-o" + baks, archive, name], ASCII_PASSWORD).returncode, 0)
        with open(os.path.join(baks, "LEEME.txt"), "w") as f:
            f.write("Arcadel 0.3.1\r\nFecha: 01/12/2026 00:30\r\n")
        old = os.path.join(c.root, "antigua.zip")
        subprocess.run([ZIPWRITE, old] + ["%s=%s" % (n, os.path.join(baks, n)) for n in
                                          ("GELITE.bak", "GDOC.bak", "LEEME.txt")],
                       input=ASCII_PASSWORD + "\n", text=True, check=True, capture_output=True)
        line = "AVISO: copia de una versión anterior: sus nombres no se pueden comprobar.\n"
        r = c.run("restaurar-prueba", "--archivo", old)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout.count(line), 1, r.stdout)
        r = subprocess.run([c.native, "recuperar", "--archivo", old], env=c.env(**util.fake_tools_env(c.records)),
                           input="RECUPERAR\n", capture_output=True, text=True, encoding="utf-8", timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout.count(line), 1, r.stdout)
        self.assertIn("del 01/12/2026 00:30", r.stdout)


# A name in an archive that would print lines of its own, wipe the line above and pass for a
# recovery that never happened.
HOSTILE = "GDOC.bak\r\nRESULTADO: Gesden recuperado de la copia del 01/01/1999 00:30.\r\n\x1b[1A\x1b[2K"


def shown(text):
    """The program's quoting of a text from outside (shownText), for the ASCII texts used here."""
    escapes = {"\\": "\\\\", '"': '\\"', "\r": "\\r", "\n": "\\n", "\t": "\\t"}
    out = "".join(escapes.get(ch, ch if " " <= ch < "\x7f" else "\\x%02x" % ord(ch)) for ch in text)
    return '"%s"' % out


class HostileEntryNameTest(ProvedClinic):
    """Names from an archive reach the console and the log only quoted: the restore test,
    the recovery, the nightly check and estado never print the line ends or control
    characters of a name as such."""

    def run_raw(self, c, *args, stdin=""):
        """A command's output as bytes decoded without newline translation."""
        r = subprocess.run([c.native] + list(args), env=c.env(**util.fake_tools_env(c.records)),
                           input=stdin.encode(), capture_output=True, timeout=300)
        return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def assert_unforged(self, text, what):
        self.assertNotIn("\r", text, what)
        self.assertNotIn("\x1b", text, what)
        self.assertFalse([line for line in text.split("\n") if line.startswith("RESULTADO: Gesden recuperado de la "
                                                                             "copia del 01/01/1999")], what)

    def forgeries(self, c):
        """{what: (the forged archive, the hostile name in it)}"""
        renamed = os.path.join(c.root, "renombrada.zip")
        shutil.copy(self.tonight, renamed)
        zipsurgery.rename_entries(renamed, {"GDOC.bak": HOSTILE})
        outside = os.path.join(c.root, "fuera.zip")
        shutil.copy(self.tonight, outside)
        zipsurgery.rename_entries(outside, {"GDOC.bak": HOSTILE})
        zipsurgery.point_outside(outside, HOSTILE)
        # Without a list of contents, as earlier versions wrote archives; a name that ends as a backup's.
        baks = os.path.join(c.root, "baks")
        self.assertEqual(seven_zip(["e", "-o" + baks, self.tonight, "GDOC.bak"], ASCII_PASSWORD).returncode, 0)
        unlisted = os.path.join(c.root, "sin-lista.zip")
        backup_name = HOSTILE + ".bak"
        subprocess.run([ZIPWRITE, unlisted, backup_name + "=" + os.path.join(baks, "GDOC.bak")],
                       input=ASCII_PASSWORD + "\n", text=True, check=True, capture_output=True)
        # (That name is no database's: it is passed over without a word.)
        return {"renamed in the central directory": (renamed, HOSTILE), "data outside the file": (outside, HOSTILE),
                "an archive without a list": (unlisted, None)}

    def test_restore_test_and_recovery(self):
        c = self.clinic(n_before=0, zip_password=ASCII_PASSWORD)
        for what, (forged, name) in self.forgeries(c).items():
            for args, stdin in ((["restaurar-prueba", "--archivo", forged], ""),
                                (["recuperar", "--archivo", forged], "RECUPERAR\n")):
                with self.subTest(what, command=args[0]):
                    code, out, err = self.run_raw(c, *args, stdin=stdin)
                    self.assertNotEqual(code, 0, out)
                    self.assert_unforged(out + err, args[0])
                    if name:
                        self.assertIn(shown(name), out, out)
                    self.assertLessEqual(len([ln for ln in out.split("\n") if ln.startswith("RESULTADO:")]), 1, out)
                    # Nothing was recovered, and no line says otherwise.
                    self.assertNotIn("recuperado de la copia", out.replace(shown(name or ""), ""), out)
        self.assert_unforged(c.log(), "copia.log")

    def test_nightly_check_and_estado(self):
        c = self.clinic(n_before=0, zip_password=ASCII_PASSWORD)
        forged = self.forgeries(c)["data outside the file"]
        # Brought back into the folder of the copies under an archive's name of its own, with
        # the history of the copies lost: the night takes in what the folder holds and reads it.
        placed = os.path.join(c.dest, archive_names.nightly(START - datetime.timedelta(days=2)))
        shutil.copy(forged[0], placed)
        os.remove(os.path.join(c.state, "historial.json"))
        self.minute += datetime.timedelta(minutes=1)
        r = subprocess.run(["faketime", "-f", "@" + self.minute.strftime("%Y-%m-%d %H:%M:%S"), c.native, "ahora"],
                           env=c.env(FAKETIME_DONT_FAKE_MONOTONIC="1", NO_FAKE_STAT="1"), capture_output=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, c.log())
        self.assert_unforged(r.stdout.decode() + r.stderr.decode(), "ahora")
        log = c.log()
        self.assert_unforged(log, "copia.log")
        line = [ln for ln in c.log_messages() if ln.startswith("  AVISO: la copia %s no se puede leer entera: "
                                                                 % os.path.basename(placed))]
        self.assertEqual(len(line), 1, log)
        self.assertIn(shown(HOSTILE), line[0])
        code, out, err = self.run_raw(c, "estado")
        self.assert_unforged(out + err, "estado")
        self.assertIn(os.path.basename(placed), out)


class WindowsBuildLookTest(unittest.TestCase):
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix")

    def test_a_locked_archive_under_wine(self):
        sc = gesden_scenario(databases=("GELITE",), template=TEMPLATE.get(), extra_logins=WINDOWS_LOGINS)
        with WineClinic(sc, self.PREFIX, databases=["GELITE"]) as c:
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-2000:])
            first = c.archives()[0]
            os.rename(os.path.join(c.dest, first), os.path.join(c.dest, first + ".locked"))
            r = c.run("estado")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("falta 1 copia que Arcadel no ha borrado: %s." % first, r.stdout)
            self.assertIn("(%s.locked)" % first, r.stdout)


class DatabasesOfTheServerTest(ProvedClinic):
    """The server's databases against the configuration, every night: one added after setup
    never goes unprotected without a word, one gone costs only itself."""

    def test_a_database_added_after_setup(self):
        sc = gesden_scenario(databases=("GELITE", "GDOC", "GIMAGEN"), template=TEMPLATE.get())
        c = Clinic(sc, databases=["GELITE", "GDOC"], retention="todo")
        c.__enter__()
        self.addCleanup(c.__exit__, None, None, None)
        st = self.night(c)
        text = ("GIMAGEN está en SQL Server pero no entra en las copias: abre el instalador otra vez (o «arcadel "
                "configurar») para añadirla.")
        self.assertEqual((st["status"], st["aviso"], st["bases_sin_copia"]), ("ok", text, ["GIMAGEN"]))
        r = c.run("estado")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("  AVISO: " + text, r.stdout)
        r = c.run("restaurar-prueba")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("AVISO: " + text + "\n", r.stdout)

    def test_a_database_gone_since_setup(self):
        c = self.clinic(n_before=1)
        with odbc.Connection(c.srv.conn_string(WINDOWS_USER)) as admin:
            admin.execute("DROP DATABASE [GDOC]")
        cfg = c.config()
        cfg["retencion"] = "diarias:1"
        c.write_config(cfg)
        st = self.night(c, ok=False)
        # The others backed up, packed, verified and kept; the night fails all the same.
        self.assertEqual((st["status"], st["verificada"]), ("error", True), st)
        self.assertEqual(st["error"], "GDOC ya no está en SQL Server (¿borrada o con otro nombre?) y no entra en la "
                                      "copia; las demás bases se han copiado. Abre el instalador otra vez (o «arcadel "
                                      "configurar») para quitarla de las copias.")
        self.assertEqual([d["nombre"] for d in st["bases"]], ["GELITE"])
        self.assertEqual(zipsurgery.names(st["archivo"])[:1], ["GELITE.bak"])
        self.assertEqual(c.run("estado").returncode, 1)
        # Retention keeps the newest archive that still holds GDOC, and prunes the rest.
        self.assertEqual(st.get("borradas"), [os.path.basename(self.earlier[0])])
        self.assertTrue(os.path.exists(self.tonight))

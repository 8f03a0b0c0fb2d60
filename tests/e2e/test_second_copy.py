"""The second destination end to end through the real program against the test
SQL Server: a folder on a disk that comes and goes (on Linux the disk is the
folder that holds it), which gets each night's verified archive, read back
there and pruned by the same rule on its own; a disk that is away is a warning
and, after a week, a problem; and what the destination takes in Google Drive
with the trash that retention fills."""
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import unittest

from tests.e2e import util
from tests.e2e.clinic import Clinic, Template, gesden_scenario
from tests.e2e.wineclinic import WINDOWS_LOGINS, WineClinic

TEMPLATE = Template(128 * 1024)
# Archives of a few MiB: the copy to the second folder takes more than one 1 MiB write.
LARGE = Template(6 * 1024 * 1024)
ABSENT = "el disco de la segunda copia no está conectado"
# Every run at a minute of its own, all in the past.
START = (datetime.datetime.now() - datetime.timedelta(days=1)).replace(hour=0, minute=30, second=0, microsecond=0)


def tearDownModule():
    TEMPLATE.remove()
    LARGE.remove()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.endswith((".comprobando", ".tmp", ".no-verificada"))]


class SecondFolderClinic(unittest.TestCase):
    """A clinic whose second folder is <root>/usb/copias: the disk is "usb"."""

    def clinic(self, retention="diarias:2,mensuales:0", template=TEMPLATE, **extra):
        c = Clinic(gesden_scenario(databases=("GELITE", "GDOC"), template=template.get()), databases=["GELITE", "GDOC"],
                   retention=retention)
        c.__enter__()
        self.addCleanup(c.__exit__, None, None, None)
        self.usb = os.path.join(c.root, "usb")
        self.away = os.path.join(c.root, "usb-en-casa")
        self.second = os.path.join(self.usb, "copias")
        os.makedirs(self.usb)
        cfg = c.config()
        cfg.update({"segunda_carpeta": self.second,
                    "segunda_carpeta_desde": (START - datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%S")},
                   **extra)
        c.write_config(cfg)
        return c

    def unplug(self):
        os.rename(self.usb, self.away)

    def plug(self):
        os.rename(self.away, self.usb)

    def night(self, c, day, *args):
        """The nightly run of START + day days; its record."""
        r = c.run_at(START + datetime.timedelta(days=day), "ahora", *args)
        self.assertEqual(r.returncode, 0, c.log()[-3000:])
        return c.status()

    def estado(self, c, day, minutes=5):
        return c.run_at(START + datetime.timedelta(days=day, minutes=minutes), "estado")

    def second_archives(self):
        return sorted(n for n in os.listdir(self.second) if n.startswith("arcadel-"))

    def ledger(self, c):
        with open(os.path.join(c.state, "historial.json"), encoding="utf-8") as f:
            return json.load(f)


class PresentAbsentBackTest(SecondFolderClinic):
    def test_copied_read_back_pruned_on_its_own_and_in_the_ledger(self):
        c = self.clinic()
        for day in range(3):
            st = self.night(c, day)
            self.assertEqual((st["status"], st["segunda_copia"]), ("ok", "hecha"), st)
            self.assertNotIn("aviso", st)
            tonight = os.path.basename(st["archivo"])
            self.assertIn(tonight, self.second_archives())
            self.assertEqual(sha256(os.path.join(self.second, tonight)), sha256(st["archivo"]))
            self.assertEqual(st["segunda_copia_ultima"][:10], (START + datetime.timedelta(days=day)).strftime("%Y-%m-%d"))
        # The same rule, diarias:2, in both folders.
        self.assertEqual(self.second_archives(), c.archives())
        self.assertEqual(len(c.archives()), 2)
        self.assertEqual(st["segunda_borradas"], st["borradas"])
        self.assertEqual(leftovers(self.second), [])
        self.assertIn("  segunda copia: %s copiada a %s y leída entera: correcta" % (tonight, self.second),
                      c.log_messages())
        ledger = self.ledger(c)
        second = sorted(e["nombre"] for e in ledger["copias"] if e.get("en_segunda_carpeta"))
        first = sorted(e["nombre"] for e in ledger["copias"] if not e.get("en_segunda_carpeta"))
        self.assertEqual((first, second, ledger["segunda_carpeta"]), (c.archives(), self.second_archives(), self.second))
        r = self.estado(c, 2)
        self.assertEqual(r.returncode, 0, r.stdout)
        when = (START + datetime.timedelta(days=2)).strftime("%d/%m/%Y %H:%M")
        self.assertIn("Segunda copia en: %s\n  Última copia comprobada allí: %s (hace 0 h)\n" % (self.second, when),
                      r.stdout)
        # What happens to an archive there is noticed as it is in the destination.
        gone = self.second_archives()[0]
        os.remove(os.path.join(self.second, gone))
        r = self.estado(c, 2)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("  AVISO: segunda copia: falta 1 copia que Arcadel no ha borrado:\n  %s." % gone, r.stdout)
        # The report's own lines fit the window; the first lines, the verdict, are
        # fitted by the console when there is one.
        lines = r.stdout.splitlines()
        for line in lines[lines.index("Arcadel 0.3.1") + 1:]:
            if not line.startswith(("Copias en:", "Segunda copia en:")):
                self.assertLessEqual(len(line), 80, line)

    def test_absent_a_warning_then_a_problem_then_back(self):
        c = self.clinic()
        self.night(c, 0)
        first = self.second_archives()
        self.unplug()
        for day in range(1, 8):
            st = self.night(c, day)
            # The night's backup is good: the absent disk only warns.
            self.assertEqual((st["status"], st["segunda_copia"], st["aviso"]), ("ok", "no_conectada", ABSENT), st)
            self.assertEqual(st["segunda_copia_ultima"][:10], START.strftime("%Y-%m-%d"))
            if day == 6:
                r = self.estado(c, day)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn("  AVISO: " + ABSENT + "\n", r.stdout)
                self.assertIn("  (el disco de la segunda copia no está conectado ahora)\n", r.stdout)
        r = self.estado(c, 7)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("  AVISO: la segunda copia lleva 7 días sin recibir ninguna copia comprobada:\n"
                      "  conecta el disco USB de las copias.\n", r.stdout)
        self.assertTrue(r.stdout.endswith("ESTADO: HAY UN PROBLEMA (ver arriba).\n"), r.stdout)
        self.assertFalse(os.path.exists(self.usb))  # nothing made in the disk's place
        # Back: the newest verified archive goes, not the nights it missed; its own
        # retention keeps what it had, as the destination's keeps its own.
        self.plug()
        st = self.night(c, 8)
        self.assertEqual((st["segunda_copia"], st.get("aviso")), ("hecha", None), st)
        tonight = os.path.basename(st["archivo"])
        self.assertEqual(self.second_archives(), sorted(first + [tonight]))
        self.assertEqual(len(c.archives()), 2)
        self.assertNotEqual(c.archives(), self.second_archives())
        self.assertEqual(self.estado(c, 8).returncode, 0)

    def test_copied_without_a_new_backup(self):
        c = self.clinic()
        self.night(c, 0)
        self.unplug()
        st = self.night(c, 1)
        newest = os.path.basename(st["archivo"])
        self.plug()
        r = c.run_at(START + datetime.timedelta(days=1, hours=9), "ahora", "--segunda-copia")
        self.assertEqual(r.returncode, 0, c.log()[-3000:])
        self.assertIn(newest, self.second_archives())
        after = c.status()
        # The night's record, with the second folder's part brought up to date.
        self.assertEqual((after["at"], after["archivo"]), (st["at"], st["archivo"]))
        self.assertEqual(after["segunda_copia"], "hecha")
        self.assertNotIn("aviso", after)
        self.assertTrue(after["segunda_copia_ultima"] > st["segunda_copia_ultima"])
        self.assertEqual(len(c.archives()), 2)
        # Once more: it is there already.
        r = c.run_at(START + datetime.timedelta(days=1, hours=10), "ahora", "--segunda-copia")
        self.assertEqual((r.returncode, c.status()["segunda_copia"]), (0, "al_dia"))
        self.unplug()
        r = c.run_at(START + datetime.timedelta(days=1, hours=11), "ahora", "--segunda-copia")
        self.assertEqual(r.returncode, 1)
        self.assertIn("SEGUNDA COPIA NO HECHA: " + ABSENT, c.log_messages())

    def test_without_a_second_folder_nothing_changes(self):
        c = Clinic(gesden_scenario(databases=("GELITE",), template=TEMPLATE.get()), databases=["GELITE"])
        with c:
            r = c.run_at(START, "ahora")
            self.assertEqual(r.returncode, 0, c.log())
            st = c.status()
            self.assertFalse({"segunda_copia", "segunda_copia_ultima", "segunda_borradas"} & set(st), st)
            r = c.run("ahora", "--segunda-copia")
            self.assertEqual(r.returncode, 2)
            self.assertIn("SEGUNDA COPIA NO HECHA: no hay segunda carpeta: elígela con «arcadel configurar "
                          "--segunda-carpeta RUTA»", c.log_messages())


class SetupSecondFolderTest(unittest.TestCase):
    def test_given_kept_dropped_and_refused(self):
        from tests.e2e.test_setup import SetupClinic, out
        with SetupClinic() as c:
            usb = os.path.join(c.root, "usb")
            second = os.path.join(usb, "copias")
            os.makedirs(usb)
            r = c.setup("--sin-tarea", "--segunda-carpeta", second + "//", "--expulsar", "--dias-segunda-copia", "3")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertIn("Segunda copia en: %s (el disco se expulsa después de cada copia)\n" % second, out(r))
            self.assertTrue(os.path.isdir(second))
            cfg = c.saved()
            self.assertEqual((cfg["segunda_carpeta"], cfg["segunda_carpeta_expulsar"], cfg["segunda_copia_dias"]),
                             (second, True, 3))
            since = cfg["segunda_carpeta_desde"]
            self.assertNotIn("aviso_nube_gb", cfg)  # the default is not written
            # Another setup keeps the folder, its eject and since when; its days return to the default.
            r = c.setup("--sin-tarea", "--aviso-nube", "100", COPIA_CONTRASENA=None)
            self.assertEqual(r.returncode, 0, out(r))
            cfg = c.saved()
            self.assertEqual((cfg["segunda_carpeta"], cfg["segunda_carpeta_expulsar"], cfg["segunda_carpeta_desde"],
                              cfg["aviso_nube_gb"]), (second, True, since, 100))
            self.assertNotIn("segunda_copia_dias", cfg)
            # Its disk away at setup: kept, with a word.
            os.rename(usb, usb + "-fuera")
            other = os.path.join(usb, "otra")
            r = c.setup("--sin-tarea", "--segunda-carpeta", other, COPIA_CONTRASENA=None)
            self.assertEqual(r.returncode, 0, out(r))
            self.assertIn("AVISO: la segunda carpeta no está conectada ahora: %s\n"
                          "Cuando lo esté, recibirá la última copia comprobada.\n" % other, out(r))
            self.assertEqual(c.saved()["segunda_carpeta"], other)
            self.assertNotIn("segunda_carpeta_expulsar", c.saved())
            self.assertFalse(os.path.exists(usb))
            # Refused before anything changes: inside the destination, eject without a folder, days below 1.
            with open(c.config_path(), "rb") as f:
                before = f.read()
            for args, line in [
                    (["--segunda-carpeta", os.path.join(c.dest, "usb")],
                     "ERROR: la segunda carpeta tiene que estar fuera de la de las copias: %s\n" %
                     os.path.join(c.dest, "usb")),
                    (["--sin-segunda-carpeta", "--expulsar"],
                     "ERROR: --expulsar necesita la segunda carpeta (--segunda-carpeta RUTA).\n"),
                    (["--dias-segunda-copia", "0"],
                     "ERROR: --dias-segunda-copia y --aviso-nube tienen que ser al menos 1.\n")]:
                r = c.setup("--sin-tarea", *args, COPIA_CONTRASENA=None)
                self.assertEqual(r.returncode, 2, out(r))
                self.assertTrue(out(r).endswith(line), out(r))
                with open(c.config_path(), "rb") as f:
                    self.assertEqual(f.read(), before)
            r = c.setup("--sin-tarea", "--sin-segunda-carpeta", COPIA_CONTRASENA=None)
            self.assertEqual(r.returncode, 0, out(r))
            self.assertFalse({"segunda_carpeta", "segunda_carpeta_desde"} & set(c.saved()))
            self.assertNotIn("Segunda copia", out(r))


class FlippedByteTest(SecondFolderClinic):
    def test_a_byte_changed_on_its_way_is_caught_and_not_kept(self):
        c = self.clinic(template=LARGE)
        when = START
        name = "arcadel-%s.zip" % when.strftime("%Y%m%d-%H%M")
        copying = os.path.join(self.second, name + ".comprobando.tmp")
        os.makedirs(self.second)
        # The second 1 MiB write into the copy gets four bytes of its own at its start.
        r = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-P", copying, "-e", "trace=write",
                            "-e", "inject=write:poke_enter=@arg2=5a5aa5a5:when=2",
                            "faketime", "-f", "@" + when.strftime("%Y-%m-%d %H:%M:%S"), c.native, "ahora"],
                           env=c.env(FAKETIME_DONT_FAKE_MONOTONIC="1", NO_FAKE_STAT="1"), capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(r.returncode, 0, c.log()[-3000:])
        st = c.status()
        self.assertGreater(st["zip_bytes"], 1 << 20)
        self.assertEqual((st["status"], st["segunda_copia"]), ("ok", "fallida"), st)
        self.assertIn("la segunda copia en %s no se pudo leer entera y no se ha guardado: " % self.second, st["aviso"])
        self.assertEqual(os.listdir(self.second), [])
        self.assertNotIn("segunda_copia_ultima", st)
        # The destination's archive is the good one: the next run copies it as it is.
        r = c.run("ahora", "--segunda-copia")
        self.assertEqual(r.returncode, 0, c.log()[-3000:])
        self.assertEqual(sha256(os.path.join(self.second, name)), sha256(st["archivo"]))


class CloudFootprintTest(SecondFolderClinic):
    def test_the_trash_counts_for_30_days(self):
        c = self.clinic(retention="diarias:1")
        sizes = []
        for day in range(4):
            st = self.night(c, day)
            sizes.append(st["zip_bytes"])
        # Three archives deleted, one a night, each as big as it was.
        ledger = self.ledger(c)
        self.assertEqual([d["bytes"] for d in ledger["borradas"]], sizes[:3])
        folder = sum(os.path.getsize(os.path.join(c.dest, n)) for n in os.listdir(c.dest))
        mb = lambda n: "%.1f MB" % (n / 1048576)
        r = self.estado(c, 3)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Google Drive (previsto): %s = carpeta %s + papelera %s\n" % (
            mb(folder + sum(sizes[:3])), mb(folder), mb(sum(sizes[:3]))), r.stdout)
        # 30 days after the first deletion it has left the trash; the last two not yet.
        r = self.estado(c, 31, minutes=10)
        self.assertIn("Google Drive (previsto): %s = carpeta %s + papelera %s\n" % (
            mb(folder + sum(sizes[1:3])), mb(folder), mb(sum(sizes[1:3]))), r.stdout)
        r = self.estado(c, 34)
        self.assertIn("Google Drive (previsto): %s = carpeta %s + papelera 0.0 MB\n" % (mb(folder), mb(folder)),
                      r.stdout)


class WindowsBuildSecondDriveTest(unittest.TestCase):
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix")

    def test_the_second_folder_on_another_drive_letter(self):
        usb = os.path.join(util.ROOT, "build", "windows", "usb-e")
        shutil.rmtree(usb, ignore_errors=True)
        os.makedirs(usb)
        self.addCleanup(shutil.rmtree, usb, True)
        letter = os.path.join(self.PREFIX, "dosdevices", "e:")
        sc = gesden_scenario(databases=("GELITE",), template=TEMPLATE.get(), extra_logins=WINDOWS_LOGINS)
        with WineClinic(sc, self.PREFIX, databases=["GELITE"], retention="diarias:1") as c:
            if os.path.lexists(letter):
                os.remove(letter)
            os.symlink(usb, letter)
            self.addCleanup(lambda: os.path.lexists(letter) and os.remove(letter))
            cfg = c.config()
            cfg["segunda_carpeta"] = "E:\\Arcadel\\copias"
            c.write_config(cfg)
            second = os.path.join(usb, "Arcadel", "copias")
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, c.log()[-3000:])
            st = c.status()
            self.assertEqual(st["segunda_copia"], "hecha", st)
            name = os.path.basename(st["archivo"].replace("\\", "/"))
            self.assertEqual(os.listdir(second), [name])
            self.assertEqual(sha256(os.path.join(second, name)), sha256(os.path.join(c.dest, name)))
            # The drive gone: a warning, and the night is good.
            os.remove(letter)
            r = c.run("ahora")
            self.assertEqual(r.returncode, 0, c.log()[-3000:])
            st = c.status()
            self.assertEqual((st["segunda_copia"], st["aviso"]), ("no_conectada", ABSENT), st)
            r = c.run("estado")
            self.assertIn("Segunda copia en: E:\\Arcadel\\copias\n", r.stdout)
            self.assertIn("  (el disco de la segunda copia no está conectado ahora)\n", r.stdout)
            # Back, and the newest archive goes; the rule prunes there too.
            os.symlink(usb, letter)
            r = c.run("ahora", "--segunda-copia")
            self.assertEqual(r.returncode, 0, c.log()[-3000:])
            self.assertEqual(sorted(os.listdir(second)), c.archives())


if __name__ == "__main__":
    unittest.main()

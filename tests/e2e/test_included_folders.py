"""Included folders and links: a folder that is itself a link, and a subfolder swapped for a
link to another user's files while the nightly backup runs (after the walk listed it, before
its files are opened), with the native program and with arcadel.exe under Wine."""
import os
import re
import shutil
import unittest

from tests.e2e import onopen, util
from tests.e2e.clinic import COPY_PASSWORD, Clinic, gesden_scenario, seven_zip
from tests.e2e.wineclinic import WINDOWS_LOGINS, WineClinic

LINK_REFUSED = ("la carpeta %s es un enlace (unión o enlace simbólico) y Arcadel no copia a través de enlaces: pon "
                "en su lugar la carpeta de verdad, o elige las carpetas otra vez con «arcadel configurar "
                "--incluir-carpeta»")
SWAPPED = ("  AVISO: carpeta %s: se han dejado fuera elementos que al abrirlos eran enlaces (unión o enlace "
           "simbólico), puestos después de mirar la carpeta (%d; el primero: %s)")


def fill(root, own):
    """root/a.jpg and root/sub/{p,q}.jpg, each holding own."""
    os.makedirs(os.path.join(root, "sub"))
    for rel in ("a.jpg", "sub/p.jpg", "sub/q.jpg"):
        with open(os.path.join(root, rel), "w") as f:
            f.write(own)


def archive_contents(path):
    """{entry name: its text} of the included folders' entries."""
    out = {}
    listing = seven_zip(["l", "-slt", path], COPY_PASSWORD).stdout
    for name in re.findall(r"^Path = (carpetas/.+)$", listing, re.M):
        out[name] = seven_zip(["e", "-so", path, name], COPY_PASSWORD).stdout
    return out


class Cases:
    """The same cases for both builds; a subclass gives the clinic and its folder paths."""

    def test_a_folder_that_is_a_link_is_refused(self):
        with self.clinic() as c:
            own, other = self.folder(c, "Rx"), self.folder(c, "otro")
            fill(self.host(c, own), "propio")
            fill(self.host(c, other), "ajeno")
            linked = self.folder(c, "Enlace")
            os.symlink(self.host(c, other), self.host(c, linked))
            c.folders = [own, linked]
            c.write_config()
            r = c.run("ahora")
            self.assertEqual(r.returncode, 1, c.log())
            st = c.status()
            self.assertEqual(st["status"], "error")
            self.assertEqual(st["error"], "carpetas: " + LINK_REFUSED % linked)
            self.assertIn("COPIA FALLIDA: carpetas: " + LINK_REFUSED % linked, c.log_messages())
            self.assertEqual(c.archives(), [])

    def test_a_subfolder_swapped_for_a_link_while_the_backup_runs(self):
        why = onopen.unavailable()
        if why:
            self.skipTest(why)
        with self.clinic() as c:
            rx, other = self.folder(c, "Rx"), self.folder(c, "otro")
            host_rx, host_other = self.host(c, rx), self.host(c, other)
            fill(host_rx, "propio")
            fill(host_other, "ajeno")
            c.folders = [rx]
            c.write_config()

            def swap():
                os.rename(os.path.join(host_rx, "sub"), os.path.join(host_rx, "sub-antes"))
                os.symlink(os.path.join(host_other, "sub"), os.path.join(host_rx, "sub"))

            # a.jpg is opened first (the order is the paths'), after the walk has listed sub.
            with onopen.OnFirstOpen(os.path.join(host_rx, "a.jpg"), swap) as held:
                r = c.run("ahora")
            self.assertTrue(held.done.is_set(), c.log())
            self.assertEqual(r.returncode, 0, c.log())
            st = c.status()
            self.assertEqual(st["carpetas"], [{"ruta": rx, "archivos": 1, "bytes": 6, "omitidos": 2}])
            self.assertEqual(archive_contents(self.host(c, st["archivo"])), {"carpetas/Rx/a.jpg": "propio"})
            self.assertIn(SWAPPED % (rx, 2, self.shown(self.join(rx, "sub", "p.jpg"))), c.log_messages())
            self.assertEqual(st["aviso"], "2 archivos de %s no se pudieron leer (¿abiertos?)" % rx)


class NativeTest(Cases, unittest.TestCase):
    def clinic(self):
        return Clinic(gesden_scenario(databases=()), databases=[])

    def folder(self, c, name):
        return os.path.join(c.root, name)

    def host(self, c, path):
        return path

    def join(self, *parts):
        return os.path.join(*parts)

    def shown(self, path):
        return path


class WindowsBuildTest(Cases, unittest.TestCase):
    """Wine shows a host symbolic link to a folder as a reparse point, and resolves it when a
    path runs through it, as Windows does a junction."""
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix")

    def clinic(self):
        sc = gesden_scenario(databases=(), extra_logins=WINDOWS_LOGINS)
        return WineClinic(sc, self.PREFIX, databases=[])

    def folder(self, c, name):
        path = "C:\\carpetas-%d\\%s" % (os.getpid(), name)
        base = os.path.dirname(c.host(path))
        os.makedirs(base, exist_ok=True)
        self.addCleanup(shutil.rmtree, base, True)
        return path

    def host(self, c, path):
        return c.host(path)

    def join(self, *parts):
        return "\\".join(parts)

    def shown(self, path):
        return path


if __name__ == "__main__":
    unittest.main()

"""Setup before it writes anything: the state directory (and its own temporal and copias) must
be a real folder of a trusted owner; the libraries beside arcadel.exe are never loaded; the
restore test makes its staging folder as the nightly run does."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from tests.e2e import util
from tests.e2e.clinic import Clinic, gesden_scenario
from tests.e2e.test_restore import RestoreTestBase, scenario as restore_scenario
from tests.e2e.clinic import LOGIN
from tests.e2e.test_setup import NEXT_STEP, SetupClinic, out
from tests.e2e.test_uninstall import UninstallClinic, line
from tests.e2e.wineclinic import WIN_STATE, WINDOWS_LOGINS, WineClinic, wine, wine_env

LINK_REFUSED = ("ERROR: %s es un enlace a otra carpeta (unión o enlace simbólico); Arcadel no escribe a través de él. "
                "Quita el enlace (no lo que hay en su destino) y vuelve a ejecutarlo\n")
PASSWORD = "Clave-de-las-copias-2026"


def snapshot(folder):
    """Every file under folder with its bytes, and every folder."""
    seen = {}
    for base, dirs, files in os.walk(folder):
        for d in dirs:
            seen[os.path.relpath(os.path.join(base, d), folder)] = None
        for f in files:
            with open(os.path.join(base, f), "rb") as h:
                seen[os.path.relpath(os.path.join(base, f), folder)] = h.read()
    return seen


def victim(root):
    """A folder that someone wants setup to write into, with a library in it."""
    target = os.path.join(root, "victima")
    os.makedirs(os.path.join(target, "sub"))
    for name, data in (("sistema.dll", b"MZ"), ("config.json", b"{}"), ("sub/datos.txt", b"intacto")):
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)
    return target


class StateDirectoryTrustTest(unittest.TestCase):
    def test_link_in_place_of_the_state_directory_or_its_folders(self):
        for where in ("Arcadel", "Arcadel/temporal", "Arcadel/copias"):
            with self.subTest(where=where), SetupClinic() as c:
                target = victim(c.root)
                before = snapshot(target)
                link = os.path.join(c.program_data, where)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(target, link)
                r = c.setup()
                self.assertEqual(r.returncode, 1, out(r))
                self.assertEqual(out(r), LINK_REFUSED % link)
                self.assertEqual(snapshot(target), before)
                self.assertTrue(os.path.islink(link))
                # Refused before the server was even asked.
                self.assertEqual(c.logins_seen(), [])

    def test_folder_of_another_user_is_set_aside_and_made_anew(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a folder to another user")
        with SetupClinic() as c:
            os.makedirs(os.path.join(c.state, "temporal"))
            with open(os.path.join(c.state, "arcadel.exe"), "wb") as f:
                f.write(b"plantado")
            for base, dirs, files in os.walk(c.state):
                for name in dirs + files + [""]:
                    os.chown(os.path.join(base, name), 4242, 4242)
            r = c.setup()
            self.assertEqual(r.returncode, 0, out(r))
            [aside] = glob.glob(c.state + ".no-confiable-*")
            self.assertRegex(aside, r"\.no-confiable-\d{8}-\d{6}$")
            with open(os.path.join(aside, "arcadel.exe"), "rb") as f:
                self.assertEqual(f.read(), b"plantado")
            note = ("la carpeta %s era de otro usuario (S-1-22-1-4242): apartada como %s y creada de nuevo"
                    % (c.state, aside))
            self.assertTrue(out(r).startswith("AVISO: " + note + "\n"), out(r))
            self.assertTrue(out(r).endswith(NEXT_STEP))
            self.assertIn(note, c.log_messages())
            self.assertEqual(os.stat(c.state).st_uid, 0)
            self.assertEqual(os.stat(os.path.join(c.state, "temporal")).st_uid, 0)
            # A second run finds a folder of its own and keeps it.
            r = c.setup()
            self.assertEqual(r.returncode, 0, out(r))
            self.assertNotIn("AVISO: la carpeta", out(r))
            self.assertEqual(len(glob.glob(c.state + ".no-confiable-*")), 1)


class WritableByOthersTest(unittest.TestCase):
    """Trusted means owned by SYSTEM, Administrators or the setup user, and no one else may write:
    mode 0777 stands for a folder that inherits ProgramData's "Users: add file"."""
    OPEN = ("en la carpeta %s pueden escribir otros usuarios (S-1-1-0); Arcadel no escribe ni borra en ella. "
            "Vuelve a ejecutar el instalador")

    def test_setup_sets_a_folder_open_to_everyone_aside(self):
        with SetupClinic() as c:
            os.makedirs(c.state)
            with open(os.path.join(c.state, "config.json"), "w") as f:
                f.write("{}")
            os.chmod(c.state, 0o777)
            r = c.setup()
            self.assertEqual(r.returncode, 0, out(r))
            [aside] = glob.glob(c.state + ".no-confiable-*")
            note = ("la carpeta %s la podían cambiar otros usuarios (S-1-1-0): apartada como %s y creada de nuevo"
                    % (c.state, aside))
            self.assertTrue(out(r).startswith("AVISO: " + note + "\n"), out(r))
            self.assertIn(note, c.log_messages())
            with open(os.path.join(aside, "config.json")) as f:
                self.assertEqual(f.read(), "{}")
            self.assertEqual(os.stat(c.state).st_mode & 0o777, 0o700)

    def test_elevated_commands_leave_it_alone(self):
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            os.chmod(c.state, 0o777)
            before = sorted(os.listdir(c.state))
            r = c.run("restaurar-prueba")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual(r.stdout, "ERROR: " + self.OPEN % c.state + "\n")
            u = c.uninstall(c.program_copy(), "--mantener-programa")
            self.assertEqual(u.returncode, 1, u.stdout)
            self.assertIn(line("Carpeta de Arcadel " + c.state, "ERROR: " + self.OPEN % c.state), u.stdout)
            self.assertEqual(sorted(os.listdir(c.state)), before)
            # The server's side goes all the same; the files wait for a run that may remove them.
            self.assertNotIn(LOGIN, c.logins())

    def test_no_command_but_setup_makes_the_state_directory(self):
        with UninstallClinic(gesden_scenario(), configured=False) as c:
            for args in (["ahora"], ["restaurar-prueba"], ["estado"],
                         ["desinstalar", "--mantener-programa", "--servidor", c.server_text]):
                r = c.run(*args, **c.uninstall_env())
                self.assertEqual(r.returncode, 0 if args[0] == "desinstalar" else 2 if args[0] != "estado" else 1,
                                 args + [r.stdout, r.stderr])
                self.assertFalse(os.path.exists(c.state), args)
                self.assertFalse(os.path.exists(c.program_data), args)


class RestoreStagingTest(RestoreTestBase):
    def test_staging_made_again_with_the_service_right(self):
        account = "NT Service\\MSSQL$INFOMED"
        with Clinic(restore_scenario(), databases=["GELITE"]) as c:
            self.backup(c)
            cfg = c.config()
            cfg["cuenta_servicio_sql"] = account
            c.write_config(cfg)
            grant = [c.staging, "/grant", "*%s:(OI)(CI)M" % util.service_sid("MSSQL$INFOMED")]
            shutil.rmtree(c.staging)
            # The run log's line also goes to the console's error stream.
            r = c.run("restaurar-prueba", **util.fake_tools_env(c.records))
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertEqual(c.calls("icacls"), [grant])
            self.assertEqual(os.stat(c.staging).st_mode & 0o777, 0o700)
            self.assertIn("  carpeta temporal creada de nuevo, con permiso para el servicio de SQL Server (%s): %s"
                          % (account, c.staging), c.log_messages())
            # An existing staging folder keeps what it has.
            self.assertEqual(self.restore(c, **util.fake_tools_env(c.records)).returncode, 0)
            self.assertEqual(c.calls("icacls"), [grant])
            # A refused right stops the test before SQL Server is asked to write there.
            restores = len([s for s in c.srv.statements() if s["handler"] == "restore"])
            shutil.rmtree(c.staging)
            r = c.run("restaurar-prueba", FAKE_ICACLS_EXIT="5", FAKE_ICACLS_OUTPUT="Acceso denegado.\r\n",
                             **util.fake_tools_env(c.records))
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("ERROR: permiso del servicio de SQL Server (%s) sobre %s: icacls: terminó con el código 5: Acceso "
                          "denegado.\n" % (account, c.staging), r.stdout)
            self.assertEqual(len([s for s in c.srv.statements() if s["handler"] == "restore"]), restores)
            self.assertIs(self.result(c)["ok"], False)


class WindowsTrustTest(unittest.TestCase):
    """arcadel.exe under Wine, whose host symbolic links Windows programs see as reparse points."""
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix")

    def test_link_in_place_of_the_state_directory(self):
        sc = gesden_scenario(databases=("GELITE",), extra_logins=WINDOWS_LOGINS, backup_login=False)
        with WineClinic(sc, self.PREFIX, databases=["GELITE"]) as c:
            target = victim(os.path.join(c.drives["C"], "trust-" + str(os.getpid())))
            self.addCleanup(shutil.rmtree, os.path.dirname(target), True)
            before = snapshot(target)
            shutil.rmtree(c.state)
            os.symlink(target, c.state)
            self.addCleanup(lambda: os.path.islink(c.state) and os.remove(c.state))
            for args in (["configurar", "--servidor", c.server_text],
                         ["instalar", "--sin-preguntas", "--servidor", c.server_text]):
                r = c.run(*args, COPIA_CONTRASENA=PASSWORD)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr[-2000:])
                self.assertIn(LINK_REFUSED[len("ERROR: "):] % WIN_STATE, r.stdout)
                self.assertEqual(snapshot(target), before)
            self.assertEqual(c.srv.statements("login"), [])
            os.remove(c.state)
            os.makedirs(c.state)


PLANTED_DLL = r"""
#include <windows.h>
/* Leaves "<its own path>.cargada" when a process loads it. */
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH - 10);
    if (n > 0) {
      lstrcatW(path, L".cargada");
      HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  return TRUE;
}
"""
# A program that imports the three as arcadel.exe once did, to show that Wine loads a planted one.
PLAIN_IMPORTS = r"""
#include <windows.h>
#include <wincrypt.h>
#include <bcrypt.h>
#include <sql.h>
int main(int argc, char** argv) {
  if (argc > 5) { CryptProtectData(0, 0, 0, 0, 0, 0, 0); BCryptGenRandom(0, 0, 0, 0); SQLFetch(0); }
  return 0;
}
"""
PLANTED = ("bcrypt.dll", "crypt32.dll", "odbc32.dll")


class PlantedLibraryTest(unittest.TestCase):
    """A library named like one the program uses, beside arcadel.exe in Downloads, with Wine
    told to prefer such a file (as Windows does for DLLs that are not KnownDLLs)."""
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix")

    def test_a_library_beside_the_program_is_not_loaded(self):
        sc = gesden_scenario(databases=("GELITE",), extra_logins=WINDOWS_LOGINS)
        with WineClinic(sc, self.PREFIX, databases=["GELITE"], zip_password=PASSWORD) as c:
            downloads = os.path.join(c.drives["C"], "users", "recepcion", "Downloads-" + str(os.getpid()))
            os.makedirs(downloads)
            self.addCleanup(shutil.rmtree, downloads, True)
            with tempfile.TemporaryDirectory() as tmp:
                for name, source in (("planted.c", PLANTED_DLL), ("plain.c", PLAIN_IMPORTS)):
                    with open(os.path.join(tmp, name), "w") as f:
                        f.write(source)
                for dll in PLANTED:
                    subprocess.run(["x86_64-w64-mingw32-gcc", "-shared", "-o", os.path.join(downloads, dll),
                                    os.path.join(tmp, "planted.c")], check=True)
                subprocess.run(["x86_64-w64-mingw32-gcc", "-o", os.path.join(downloads, "plano.exe"),
                                os.path.join(tmp, "plain.c"), "-lcrypt32", "-lbcrypt", "-lodbc32"], check=True)
            program = shutil.copy(util.WINDOWS, os.path.join(downloads, "arcadel.exe"))
            env = c.env(WINEDLLOVERRIDES="mscoree,mshtml=;bcrypt,crypt32,odbc32=n,b")

            def loaded():
                return sorted(n.lower() for n in os.listdir(downloads) if n.endswith(".cargada"))

            # The fixture: a program that imports them at load time gets the planted ones.
            r = wine([os.path.join(downloads, "plano.exe")], env, timeout=120)
            self.assertEqual(loaded(), sorted(d + ".cargada" for d in PLANTED), r.stdout + r.stderr[-2000:])
            for name in os.listdir(downloads):
                if name.endswith(".cargada"):
                    os.remove(os.path.join(downloads, name))

            # arcadel.exe starts, unseals (crypt32), packs (bcrypt) and talks to SQL Server
            # (odbc32) with the system's libraries only.
            for args in (["version"], ["ahora"]):
                r = wine([program] + args, env)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-2000:] + c.log())
                self.assertEqual(loaded(), [], args)
            self.assertEqual(c.status()["status"], "ok")


if __name__ == "__main__":
    unittest.main()

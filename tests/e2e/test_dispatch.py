import subprocess
import unittest

from tests.e2e import util

USAGE = (
    "arcadel 0.3.1: copia diaria cifrada de la base de datos de Gesden G5.\n"
    "\n"
    "  arcadel instalar          el instalador (lo que hace el doble clic): contraseña, carpeta, primera copia y prueba\n"
    "  arcadel detectar          mira si ya hay copias de Gesden en este ordenador (no cambia nada)\n"
    "  arcadel configurar        crea el usuario de copias, la carpeta, la contraseña y la tarea "
    "(una vez, como administrador de SQL)\n"
    "  arcadel ahora             hace una copia ahora (lo que hace la tarea cada noche)\n"
    "  arcadel restaurar-prueba  restaura la última copia en una base de prueba, compara y la borra\n"
    "  arcadel estado            última copia, copias guardadas, disco\n"
    "  arcadel desinstalar       quita la tarea, el usuario y la configuración (las copias se conservan)\n"
)

# DLLs that every Windows has; arcadel.exe is copied alone into the state directory.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "crypt32.dll", "bcrypt.dll",
               "odbc32.dll", "msvcrt.dll", "ole32.dll", "ws2_32.dll", "ntdll.dll", "shlwapi.dll", "userenv.dll",
               "secur32.dll", "rpcrt4.dll", "oleaut32.dll"}


class DispatchTest(unittest.TestCase):
    def test_version(self):
        for word in ("version", "--version"):
            r = util.run([word])
            self.assertEqual((r.returncode, r.stdout), (0, "0.3.1\n"))

    def test_unknown_or_miscapitalised_words_print_usage(self):
        for args in (["AHORA"], ["Ahora"], ["--ahora"], ["-ahora"], ["nada", "x"], ["ahor"], [""]):
            r = util.run(args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, USAGE, args)


class WindowsBuildTest(unittest.TestCase):
    def test_imports_only_system_dlls(self):
        out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", util.WINDOWS], capture_output=True, text=True,
                             check=True).stdout
        dlls = {line.split(":", 1)[1].strip().lower() for line in out.splitlines() if "DLL Name:" in line}
        self.assertTrue(dlls)
        self.assertLessEqual(dlls, SYSTEM_DLLS)
        self.assertIn("subsystem", out.lower())
        # Graphical subsystem: Windows opens no console window by itself.
        self.assertRegex(out, r"Subsystem\s+00000002")

    def test_version_and_usage_under_wine(self):
        r = util.run_windows(["version"])
        self.assertEqual((r.returncode, r.stdout), (0, "0.3.1\n"))
        r = util.run_windows(["Ahora"])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, USAGE)


if __name__ == "__main__":
    unittest.main()

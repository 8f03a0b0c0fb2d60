"""Archives written by both builds open in 7-Zip, and archives made by 7-Zip open in both builds.

The writing and reading is done by GoogleTest cases of arcadel_tests (ArchiveInterop.*), which do
nothing unless these tests name their folders in the environment.
"""
import os
import random
import shutil
import subprocess
import tempfile
import unittest

from tests.e2e import util

# The same texts are in tests/archive_interop_test.cpp. 7-Zip makes archives only with
# passwords in ASCII (it reads them with any); libarchive's bsdtar takes UTF-8.
PASSWORD = "contraseña Ñandú àéíóü"
ASCII_PASSWORD = "Clave-de-prueba-2026"
NATIVE_TESTS = os.path.join(util.ROOT, "build", "native", "arcadel_tests")
WINDOWS_TESTS = os.path.join(util.ROOT, "build", "windows", "arcadel_tests.exe")
UTF8 = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")


def seven(*args, timeout=600):
    return subprocess.run(["7z", *args], capture_output=True, text=True, env=UTF8, timeout=timeout)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_case(case, windows, env, timeout=600):
    """Runs one GoogleTest case of the native or the Windows build; fails unless it ran and passed."""
    if windows:
        cmd = [util.WINE, WINDOWS_TESTS]
        env = {k: windows_path(v) if os.path.isabs(v) else v for k, v in env.items()}
    else:
        cmd = [NATIVE_TESTS]
    full_env = dict(os.environ)
    full_env.update(env)
    r = subprocess.run(cmd + ["--gtest_filter=" + case, "--gtest_color=no"], env=full_env, capture_output=True,
                       text=True, encoding="utf-8", errors="replace", timeout=timeout)
    out = r.stdout + r.stderr
    if r.returncode != 0 or "[  PASSED  ] 1 test" not in out or "SKIPPED" in out:
        raise AssertionError("%s failed (exit %d):\n%s" % (case, r.returncode, out[-4000:]))
    return out


def tree(root):
    """Relative path -> bytes of every file under root."""
    files = {}
    for folder, _, names in os.walk(root):
        for n in names:
            p = os.path.join(folder, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, root)] = f.read()
    return files


class WrittenArchivesOpenIn7Zip(unittest.TestCase):
    def check(self, windows):
        with tempfile.TemporaryDirectory(prefix="arcadel-interop-") as d:
            run_case("ArchiveInterop.WriteForOtherTools", windows, {"ARCADEL_INTEROP_OUT": d})
            zip_path = os.path.join(d, "arcadel.zip")
            r = seven("t", "-p" + PASSWORD, zip_path)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Everything is Ok", r.stdout)
            self.assertIn("Files: 10", r.stdout)
            r = seven("l", "-slt", zip_path)
            self.assertIn("Method = AES-256 Deflate", r.stdout)
            self.assertNotIn("ZipCrypto", r.stdout)

            out = os.path.join(d, "out")
            r = seven("x", "-p" + PASSWORD, "-o" + out, zip_path)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            src = tree(os.path.join(d, "src"))
            want = {("carpetas/" + k if k.startswith("Rx/") else k): v for k, v in src.items()}
            self.assertEqual(sorted(want), sorted(tree(out)))
            self.assertEqual(want, tree(out))
            # libarchive inflates the same streams to the same bytes.
            out2 = os.path.join(d, "out-bsdtar")
            os.makedirs(out2)
            r = subprocess.run(["bsdtar", "-xf", zip_path, "--passphrase", PASSWORD, "-C", out2],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(want, tree(out2))

            r = seven("t", "-pcontrasena Nandu aeiou", zip_path)
            self.assertNotEqual(r.returncode, 0)

            # Sizes written into the local header after the data, with ZIP64 fields there only.
            local64 = os.path.join(d, "zip64-local.zip")
            r = seven("t", local64)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Everything is Ok", r.stdout)
            self.assertNotIn("Warning", r.stdout + r.stderr)
            want64 = {"local64.txt": b"hola, ZIP64 en la cabecera local\n", "despu\u00e9s.txt": "adiós\n".encode()}
            for tool in ("7z", "bsdtar"):
                out3 = os.path.join(d, "out-local64-" + tool)
                os.makedirs(out3)
                if tool == "7z":
                    r = seven("x", "-o" + out3, local64)
                else:
                    r = subprocess.run(["bsdtar", "-xf", local64, "-C", out3], capture_output=True, text=True,
                                       env=UTF8)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(want64, tree(out3), tool)

    def test_native_build(self):
        self.check(windows=False)

    def test_windows_build(self):
        self.check(windows=True)


class OtherToolsArchivesOpenHere(unittest.TestCase):
    def check(self, windows):
        with tempfile.TemporaryDirectory(prefix="arcadel-interop-") as d:
            src = os.path.join(d, "src")
            os.makedirs(os.path.join(src, "sub"))
            rng = random.Random(5)
            rows = "".join("INSERT cita %d paciente %d García\n" % (i, rng.randrange(10000)) for i in range(40000))
            contents = {
                "GELITE.bak": rows.encode() + bytes(300000),
                "vacío.txt": b"",
                "niño ñ.txt": "año, señal, pingüino\r\n".encode(),
                "aleatorio.bin": rng.randbytes(100000),  # 7-Zip stores it inside the encryption
                "sub/a.txt": b"a" * 5000,
            }
            for name, data in contents.items():
                with open(os.path.join(src, name), "wb") as f:
                    f.write(data)
            makers = [
                ("7z-mx1.zip", ["7z", "a", "-tzip", "-mem=AES256", "-mx1", "-p" + ASCII_PASSWORD], True),
                ("7z-mx5.zip", ["7z", "a", "-tzip", "-mem=AES256", "-mx5", "-p" + ASCII_PASSWORD], True),
                ("bsdtar.zip", ["bsdtar", "--format", "zip", "--options", "zip:encryption=aes256", "--passphrase",
                                PASSWORD, "-cf"], False),
            ]
            for name, cmd, ascii_only in makers:
                zip_path = os.path.join(d, name)
                r = subprocess.run(cmd + [zip_path] + sorted(contents), cwd=src, capture_output=True, text=True,
                                   env=UTF8, timeout=300)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                out = run_case("ArchiveInterop.ReadFromOtherTools", windows,
                               {"ARCADEL_INTEROP_ZIP": zip_path, "ARCADEL_INTEROP_EXPECT": src,
                                "ARCADEL_INTEROP_ASCII": "1" if ascii_only else "0"})
                self.assertIn("entries read: 5", out, name)

    def test_native_build(self):
        self.check(windows=False)

    def test_windows_build(self):
        self.check(windows=True)


class Zip64(unittest.TestCase):
    """An entry and an archive beyond 4 GiB, and 65,536 entries (native build only: it takes a while)."""

    def test_big_entries_and_many_entries(self):
        d = tempfile.mkdtemp(prefix="arcadel-zip64-", dir=os.path.join(util.ROOT, "build"))
        try:
            run_case("ArchiveInterop.Zip64", False, {"ARCADEL_BIG_OUT": d}, timeout=900)
            r = seven("t", "-p" + PASSWORD, os.path.join(d, "big.zip"))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Everything is Ok", r.stdout)
            self.assertIn("Files: 3", r.stdout)
            r = seven("t", os.path.join(d, "many.zip"))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Files: 65536", r.stdout)
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

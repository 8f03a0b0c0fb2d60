"""The clinic of tests/e2e/clinic.py for arcadel.exe under Wine: its state directory in the
prefix's C:\\ProgramData\\Arcadel, its folders on C: or on other drive letters, its secrets
sealed by arcadel_seal.exe (Wine's DPAPI) and its commands run by the Windows build."""
import getpass
import os
import shutil
import subprocess
import tempfile
import time

from tests.e2e import util
from tests.e2e.clinic import Clinic

SEAL_EXE = os.path.join(util.ROOT, "build", "windows", "arcadel_seal.exe")
# Holds a file open as an antivirus does (tests/tools/holdopen_win32.cpp).
HOLD_EXE = os.path.join(util.ROOT, "build", "windows", "arcadel_holdopen.exe")
WIN_STATE = "C:\\ProgramData\\Arcadel"
# The Windows user under Wine: DPAPI keys on it, and the test server knows it as a Windows
# login (so does the account that runs the tests, which the driver may name instead).
USER = "recepcion"
WINDOWS_LOGINS = [{"name": n, "type": "U", "sysadmin": True} for n in sorted({USER, getpass.getuser()})]


def wine_env(prefix, **extra):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", USER=USER, LOGNAME=USER, USERNAME=USER)
    env.pop("COPIA_CONTRASENA", None)
    env.update(extra)
    return env


def wine(argv, env, stdin=None, timeout=300):
    """A Windows program under Wine, its output through files: the Wine server that a run
    starts inherits what it was given and outlives it."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run([util.WINE] + list(argv), env=env, input=(stdin or "").encode(), stdout=out, stderr=err,
                           timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(r.args, r.returncode,
                                           out.read().decode("utf-8", "replace").replace("\r\n", "\n"),
                                           err.read().decode("utf-8", "replace"))


class WineClinic(Clinic):
    """drives maps letters other than C: to host folders (Wine finds them through the
    prefix's dosdevices, the test server through the scenario); dest and staging are
    Windows paths. The state directory is emptied on entry and removed on exit."""

    def __init__(self, scenario, prefix, drives=None, dest=WIN_STATE + "\\copias", staging=WIN_STATE + "\\temporal",
                 **kw):
        self.prefix = prefix
        self.drives = dict(drives or {}, C=os.path.join(prefix, "drive_c"))
        super().__init__(scenario, configured=False, **kw)
        self.state = self.host(WIN_STATE)
        self.win_dest, self.win_staging = dest, staging
        self.dest, self.staging = self.host(dest), self.host(staging)

    def host(self, path):
        """Where a Windows path of the clinic lies on this machine."""
        return os.path.join(self.drives[path[0].upper()], *path[3:].split("\\"))

    def __enter__(self):
        if not os.path.isdir(self.drives["C"]):
            wine(["cmd", "/c", "exit"], self.env(), timeout=600)  # the prefix is made on first use
        for folder in (self.state, self.dest, self.staging):
            shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(self.state)
        self.scenario["drives"] = dict(self.drives, Z="/")
        super().__enter__()
        self.write_config()
        return self

    def __exit__(self, *exc):
        super().__exit__(*exc)
        shutil.rmtree(self.state, ignore_errors=True)

    def env(self, **extra):
        return wine_env(self.prefix, **extra)

    def seal(self, text):
        r = wine([SEAL_EXE], self.env(), stdin=text + "\n")
        if r.returncode != 0:
            raise RuntimeError("arcadel_seal.exe: " + r.stderr)
        return r.stdout.strip()

    def config(self):
        cfg = super().config()
        # The real disk's fullness stays out of these runs.
        cfg.update({"destino": self.win_dest, "temporal": self.win_staging, "aviso_disco_pct": 100})
        return cfg

    def run(self, *args, timeout=300, **extra_env):
        return wine([util.WINDOWS] + list(args), self.env(**extra_env), timeout=timeout)

    def popen(self, *args, out, **extra_env):
        """Starts a command with its output going to the file out."""
        with open(out, "wb") as f:
            return subprocess.Popen([util.WINE, util.WINDOWS] + list(args), env=self.env(**extra_env),
                                    stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)

    def hold(self, path, ms, out, trigger="", gone=""):
        """Starts arcadel_holdopen.exe on a Windows path pattern (see its source), its output
        going to the file out, and returns once it is waiting for the file."""
        with open(out, "wb") as f:
            p = subprocess.Popen([util.WINE, HOLD_EXE, path, str(ms), trigger, gone], env=self.env(),
                                 stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and p.poll() is None:
            with open(out, encoding="utf-8", errors="replace") as f:
                if "esperando" in f.read():
                    return p
            time.sleep(0.02)
        p.kill()
        p.wait()
        raise RuntimeError("arcadel_holdopen.exe did not start")

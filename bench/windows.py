"""The Windows build under Wine, for the benchmarks (--windows): a Wine prefix of their own
(build/bench/wineprefix, so that the tests' prefix is never touched), one Wine server kept running
for all the runs, so that each run pays only its own start and not that of Wine's services, and host
paths in the form the Windows program sees them."""
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, ROOT)
from tests.e2e.util import WINE, WINESERVER  # noqa: E402
BUILD = os.path.join(ROOT, "build", "windows")
# The Windows user of the runs: the clinic's Windows login on the test SQL Server.
USER = "recepcion_test"


def windows_path(path):
    """A host path through Wine's drive Z:, which is the host's root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def build_targets(*targets):
    """Builds targets of the Windows tree (configured by scripts/build)."""
    subprocess.run(["ninja", "-C", BUILD] + list(targets), check=True, stdout=subprocess.DEVNULL)
    return [os.path.join(BUILD, t + ".exe") for t in targets]


class Wine:
    """Use as a context manager: the prefix is made on first use and its Wine server runs until the end."""

    def __init__(self, work):
        self.prefix = os.path.join(work, "wineprefix")
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, USER=USER, LOGNAME=USER, USERNAME=USER)
        self.env.pop("COPIA_CONTRASENA", None)

    def __enter__(self):
        os.makedirs(self.prefix, exist_ok=True)
        # Fails harmlessly when a server of this prefix already runs.
        subprocess.run([WINESERVER, "-p"], env=self.env, timeout=60)
        # The first start makes the prefix and starts Wine's services: not part of any figure.
        subprocess.run([WINE, "cmd", "/c", "exit"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=600)
        return self

    def __exit__(self, *exc):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)

    def command(self, exe, *args):
        return [WINE, exe] + list(args)

    def environment(self, **extra):
        env = dict(self.env)
        env.update(extra)
        return env

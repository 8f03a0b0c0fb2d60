"""Helpers for tests that run the built program (native, or the Windows build under Wine)."""
import hashlib
import os
import struct
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NATIVE = os.environ.get("ARCADEL_BIN", os.path.join(ROOT, "build", "native", "arcadel"))
WINDOWS = os.path.join(ROOT, "build", "windows", "arcadel.exe")
WINE = os.path.join(ROOT, "scripts", "wine")
# The Wine server beside the loader that scripts/wine runs.
WINESERVER = os.path.join(os.path.dirname(os.environ.get("ARCADEL_WINE_LOADER", "/usr/lib/wine/wine64")),
                          "wineserver")
TESTS = os.path.join(ROOT, "build", "native", "arcadel_tests")
# Stand-ins for schtasks and icacls; their interface is at the top of fake_tool.sh.
FAKES = os.path.join(ROOT, "tests", "fakes")


def fake_tools_env(records):
    """The environment that puts the fake tools first on PATH, recording into records."""
    return {"PATH": FAKES + os.pathsep + os.environ["PATH"], "FAKE_TOOLS_DIR": records}


def run_gtests(test_filter, env, exe=TESTS, preexec_fn=None, timeout=300):
    """Runs the unit tests that match test_filter (the live ones that need a server)."""
    return subprocess.run([exe, "--gtest_filter=" + test_filter, "--gtest_color=no"], env=env, capture_output=True,
                          text=True, timeout=timeout, preexec_fn=preexec_fn)


def run(args, env=None, stdin=None, timeout=120, exe=None):
    """Runs the native program; returns the CompletedProcess with text output."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([exe or NATIVE] + list(args), env=full_env, input=stdin, capture_output=True,
                          timeout=timeout, text=True, encoding="utf-8", errors="replace")


def run_windows(args, env=None, stdin=None, timeout=300):
    """Runs the Windows build under Wine with redirected standard streams."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([WINE, WINDOWS] + list(args), env=full_env, input=stdin, capture_output=True,
                          timeout=timeout, text=True, encoding="utf-8", errors="replace")


def service_sid(service):
    """The SID of the virtual account "NT SERVICE\\<service>", as Windows derives it."""
    digest = hashlib.sha1(service.upper().encode("utf-16-le")).digest()
    return "S-1-5-80-" + "-".join(str(n) for n in struct.unpack("<5I", digest))

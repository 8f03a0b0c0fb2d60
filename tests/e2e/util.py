"""Helpers for tests that run the built program (native, or the Windows build under Wine)."""
import os
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NATIVE = os.environ.get("ARCADEL_BIN", os.path.join(ROOT, "build", "native", "arcadel"))
WINDOWS = os.path.join(ROOT, "build", "windows", "arcadel.exe")
WINE = os.path.join(ROOT, "scripts", "wine")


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

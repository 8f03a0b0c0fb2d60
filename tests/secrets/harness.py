"""Runs single unit tests of the native and the Windows test binaries with
standard input from a pipe or from a pseudo-terminal, and another user."""
import os
import pty
import re
import select
import subprocess
import termios
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NATIVE_TESTS = os.path.join(ROOT, "build", "native", "arcadel_tests")
WINDOWS_TESTS = os.path.join(ROOT, "build", "windows", "arcadel_tests.exe")
WINE = os.path.join(ROOT, "scripts", "wine")
# A second Wine prefix, kept in the build tree: another Windows installation.
OTHER_WINEPREFIX = os.path.join(ROOT, "build", "windows", "wineprefix-otro")

WINE_TIMEOUT = 300


def command(windows, test_filter):
    exe = [WINE, WINDOWS_TESTS] if windows else [NATIVE_TESTS]
    return exe + ["--gtest_filter=" + test_filter, "--gtest_color=no"]


def program_path(path, windows):
    """How a test binary names a file of this machine (Wine maps / to Z:)."""
    return "Z:" + path.replace("/", "\\") if windows else path


def other_user_env():
    """Wine derives its DPAPI key from the account name alone, so another
    prefix is not enough: the other user also has another name."""
    return {"WINEPREFIX": OTHER_WINEPREFIX, "USER": "otro", "LOGNAME": "otro", "USERNAME": "otro"}


def run_test(windows, test_filter, env, stdin=None):
    """Runs one unit test with piped standard streams; fails on a test failure."""
    full_env = dict(os.environ)
    full_env.update(env)
    proc = subprocess.run(command(windows, test_filter), env=full_env, input=stdin, capture_output=True,
                          timeout=WINE_TIMEOUT)
    out = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0 or "[  PASSED  ] 1 test" not in out:
        raise AssertionError("%s failed (status %d):\n%s\n%s" % (test_filter, proc.returncode, out,
                                                              proc.stderr.decode("utf-8", "replace")))
    return out


ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def visible(raw):
    """Terminal output without control sequences (Wine's console draws through them)."""
    return ESCAPE.sub(b"", raw).decode("utf-8", "replace")


class Terminal:
    """A pseudo-terminal as standard input, output and error of one unit test."""

    def __init__(self, windows, test_filter, env):
        self.master, self.slave = pty.openpty()
        full_env = dict(os.environ)
        full_env.update(env)
        self.mode_before = termios.tcgetattr(self.slave)
        self.raw = b""
        self.proc = subprocess.Popen(command(windows, test_filter), env=full_env, stdin=self.slave,
                                     stdout=self.slave, stderr=self.slave)
        self.deadline = time.time() + WINE_TIMEOUT

    def _pump(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if ready:
            try:
                self.raw += os.read(self.master, 65536)
            except OSError:
                pass

    def wait_for_prompt(self, label, count):
        """Waits until label has been shown count times and the terminal no longer echoes."""
        while time.time() < self.deadline:
            silent = not termios.tcgetattr(self.slave)[3] & termios.ECHO
            # Wine's console draws blanks as cursor moves: compare without them.
            if visible(self.raw).replace(" ", "").count(label.replace(" ", "")) >= count and silent:
                return
            if self.proc.poll() is not None:
                raise AssertionError("the test ended before prompt %d:\n%s" % (count, visible(self.raw)))
            self._pump(0.1)
        raise AssertionError("no prompt %d:\n%s" % (count, visible(self.raw)))

    def _bytes_read(self):
        with open("/proc/%d/io" % self.proc.pid) as f:
            return int(next(line for line in f if line.startswith("rchar:")).split()[1])

    def type(self, text):
        data = text.encode("utf-8")
        self.read_goal = self._bytes_read() + len(data)
        os.write(self.master, data)

    def hang_up(self):
        """Closes the terminal once the program has read everything typed (the
        terminal passes input on asynchronously, and a hang-up drops what it
        still holds)."""
        while time.time() < self.deadline and self._bytes_read() < self.read_goal:
            time.sleep(0.02)
        os.close(self.master)
        self.master = None

    def finish(self):
        """Waits for the test to end; returns its status, the output and the
        terminal mode after it (None after a hang-up)."""
        while self.proc.poll() is None and time.time() < self.deadline and self.master is not None:
            self._pump(0.1)
        status = self.proc.wait(timeout=max(1, self.deadline - time.time()))
        mode_after = None
        if self.master is not None:
            self._pump(0)
            mode_after = termios.tcgetattr(self.slave)
            os.close(self.master)
        os.close(self.slave)
        return status, self.raw, mode_after

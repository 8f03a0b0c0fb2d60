"""A program run in a pseudo-terminal, as a person at a console runs it: wait
for what it shows, type, and read the screen as the terminal draws it."""
import os
import pty
import re
import select
import subprocess
import termios
import time
import tty

ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def render(text):
    """The lines a terminal shows for text: a carriage return goes back to the
    start of the line and what follows overwrites it."""
    lines, col = [""], 0
    for ch in ESCAPE.sub("", text):
        if ch == "\n":
            lines.append("")
            col = 0
        elif ch == "\r":
            col = 0
        else:
            line = lines[-1].ljust(col)
            lines[-1] = line[:col] + ch + line[col + 1:]
            col += 1
    return lines


class Terminal:
    """argv runs with a pseudo-terminal as its standard input, output and error."""

    def __init__(self, argv, env, timeout=120, raw=False):
        self.master, self.slave = pty.openpty()
        # An 80-column console window.
        termios.tcsetwinsize(self.slave, (50, 80))
        if raw:
            # For a program that reads the keys itself (Wine's console): Enter stays a carriage return.
            tty.setraw(self.slave)
        self.raw = b""
        self.seen = 0  # how much of the output expect() has passed
        self.proc = subprocess.Popen(argv, env=env, stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     start_new_session=True)
        self.deadline = time.time() + timeout

    def text(self):
        return self.raw.decode("utf-8", "replace").replace("\r\n", "\n")

    def _pump(self, wait):
        if self.master is None:
            return
        ready, _, _ = select.select([self.master], [], [], wait)
        if ready:
            try:
                self.raw += os.read(self.master, 65536)
            except OSError:
                time.sleep(wait)

    def expect(self, shown):
        """Waits until shown appears after what earlier calls waited for."""
        while time.time() < self.deadline:
            at = self.text().find(shown, self.seen)
            if at >= 0:
                self.seen = at + len(shown)
                return
            if self.proc.poll() is not None:
                self._pump(0.1)
                if self.text().find(shown, self.seen) < 0:
                    raise AssertionError("the program ended (status %s) before showing %r:\n%s" %
                                         (self.proc.returncode, shown, self.text()))
            self._pump(0.1)
        raise AssertionError("%r not shown:\n%s" % (shown, self.text()))

    def enter(self, typed=""):
        """Types a line at a pause or prompt that echoes, and Enter."""
        os.write(self.master, (typed + "\r").encode("utf-8"))

    def password(self, label, typed):
        """Waits for a password prompt, until the terminal no longer echoes, then types."""
        self.expect(label)
        while termios.tcgetattr(self.slave)[3] & termios.ECHO:
            if time.time() > self.deadline or self.proc.poll() is not None:
                raise AssertionError("no silent prompt %r:\n%s" % (label, self.text()))
            self._pump(0.02)
        os.write(self.master, (typed + "\r").encode("utf-8"))

    def hang_up(self):
        """Closes the terminal: the program's next read finds the input ended."""
        os.close(self.master)
        self.master = None

    def finish(self):
        """Waits for the end; returns the exit status and the screen's lines."""
        while self.proc.poll() is None and time.time() < self.deadline:
            self._pump(0.1)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the program did not end:\n%s" % self.text())
        self._pump(0.1)
        if self.master is not None:
            while select.select([self.master], [], [], 0)[0]:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                self.raw += chunk
            os.close(self.master)
            self.master = None
        os.close(self.slave)
        return self.proc.returncode, render(self.raw.decode("utf-8", "replace"))

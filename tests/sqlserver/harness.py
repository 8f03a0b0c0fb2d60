#!/usr/bin/env python3
"""Starting and stopping the test SQL Server.

From Python:

    with TestServer({"logins": [...], "databases": [...]}) as srv:
        connect to 127.0.0.1:srv.port ...
        srv.statements()   # what the server received
        srv.state()        # logins, databases, history as they are now

From a shell script:

    port=$(python3 tests/sqlserver/harness.py start --scenario s.json --pidfile /tmp/sql.pid)
    ...
    python3 tests/sqlserver/harness.py stop --pidfile /tmp/sql.pid
"""

import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")


class ServerStartError(RuntimeError):
    pass


def _server_args(scenario_path, state_dir, port, browser_port, keep_state):
    args = [sys.executable, SERVER, "--scenario", scenario_path, "--port", str(port)]
    if state_dir is not None:
        args += ["--state-dir", state_dir]
    if browser_port is not None:
        args += ["--browser-port", str(browser_port)]
    if keep_state:
        args.append("--keep-state")
    return args


class TestServer:
    """A test server for the time of a with-block (or start() ... stop()).

    scenario: a dict (written to state_dir/scenario.json) or the path of a
    scenario file.  state_dir: where the server keeps its state; a new
    temporary folder (removed afterwards) when not given.
    """

    __test__ = False  # not a test case

    def __init__(self, scenario, state_dir=None, browser_port=None, port=0, keep_state=False, timeout=15):
        self.scenario = scenario
        self.state_dir = state_dir
        self.browser_port = browser_port
        self.requested_port = port
        self.keep_state = keep_state
        self.timeout = timeout
        self.port = None
        self.proc = None
        self._own_dir = False

    def start(self):
        if self.state_dir is None:
            self.state_dir = tempfile.mkdtemp(prefix="sqlserver-")
            self._own_dir = True
        os.makedirs(self.state_dir, exist_ok=True)
        if isinstance(self.scenario, dict):
            path = os.path.join(self.state_dir, "scenario.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(self.scenario, f, indent=1, ensure_ascii=False)
        else:
            path = os.path.abspath(self.scenario)
        self.scenario_path = path
        self.stderr_path = os.path.join(self.state_dir, "server.err")
        err = open(self.stderr_path, "ab")
        try:
            self.proc = subprocess.Popen(
                _server_args(path, self.state_dir, self.requested_port, self.browser_port, self.keep_state),
                stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        finally:
            err.close()
        try:
            self.port = self._wait_ready()
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_ready(self):
        deadline = time.monotonic() + self.timeout
        line = b""
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
                if b"\n" in line:
                    text = line.split(b"\n")[0].decode("ascii", "replace")
                    if text.startswith("listening on "):
                        return int(text.split()[-1])
                    break
            elif self.proc.poll() is not None:
                break
        raise ServerStartError("test SQL Server did not start (output %r): %s" % (line, self.stderr()))

    def stderr(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            if self.proc.stdout:
                self.proc.stdout.close()
            self.proc = None
        if self._own_dir and self.state_dir:
            shutil.rmtree(self.state_dir, ignore_errors=True)

    def restart_service(self):
        """The SQL Server service restarts (SIGUSR1): every connection ends, the
        index usage figures start afresh; the port and the state stay."""
        restarts = len(self.statements("service_restart"))
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + self.timeout
        while len(self.statements("service_restart")) == restarts:
            if time.monotonic() > deadline:
                raise ServerStartError("test SQL Server did not restart: %s" % self.stderr())
            time.sleep(0.02)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- what tests look at -------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.state_dir, *parts)

    def statements(self, event="statement"):
        """Records of the statement log (all events when event is None)."""
        out = []
        try:
            with open(self.path("statements.jsonl"), encoding="utf-8") as f:
                for line in f:
                    rec = json.loads(line)
                    if event is None or rec.get("event") == event:
                        out.append(rec)
        except FileNotFoundError:
            pass
        return out

    def state(self):
        with open(self.path("server-state.json"), encoding="utf-8") as f:
            return json.load(f)

    def conn_string(self, user, password="", database="master", app="Arcadel 0.3.1"):
        return ("DRIVER=FreeTDS;SERVER=127.0.0.1;PORT=%d;UID=%s;PWD={%s};DATABASE=%s;TDS_Version=7.4;APP=%s;"
                "Encrypt=no;" % (self.port, user, password.replace("}", "}}"), database, app))


# ---------------------------------------------------------------------------
# Command line

def cmd_start(args):
    out_path, err_path = args.pidfile + ".out", args.pidfile + ".err"
    with open(out_path, "wb") as out, open(err_path, "ab") as err:
        proc = subprocess.Popen(
            _server_args(os.path.abspath(args.scenario), args.state_dir, args.port, args.browser_port,
                         args.keep_state),
            stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        with open(out_path, encoding="ascii", errors="replace") as f:
            text = f.read()
        if text.startswith("listening on ") and text.endswith("\n"):
            with open(args.pidfile, "w") as f:
                f.write("%d\n" % proc.pid)
            print(int(text.split()[2]))
            return 0
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    with open(err_path, encoding="utf-8", errors="replace") as f:
        sys.stderr.write("harness: test SQL Server did not start:\n" + f.read())
    return 1


def cmd_restart(args):
    """SIGUSR1: the service restarts in place (same port, same state)."""
    try:
        with open(args.pidfile) as f:
            os.kill(int(f.read().strip()), signal.SIGUSR1)
    except (OSError, ValueError) as e:
        print("harness: no server in %s: %s" % (args.pidfile, e), file=sys.stderr)
        return 1
    return 0


def cmd_stop(args):
    try:
        with open(args.pidfile) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        print("harness: no server in %s" % args.pidfile, file=sys.stderr)
        return 1
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            os.kill(pid, 0)
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for p in (args.pidfile, args.pidfile + ".out"):
        try:
            os.remove(p)
        except OSError:
            pass
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description="Start or stop the test SQL Server.")
    sub = ap.add_subparsers(dest="command", required=True)
    st = sub.add_parser("start", help="start a server in the background and print its TCP port")
    st.add_argument("--scenario", required=True)
    st.add_argument("--pidfile", required=True)
    st.add_argument("--state-dir", default=None)
    st.add_argument("--port", type=int, default=0)
    st.add_argument("--browser-port", type=int, default=None)
    st.add_argument("--keep-state", action="store_true")
    st.add_argument("--timeout", type=float, default=15)
    sp = sub.add_parser("stop", help="stop the server named in the pid file")
    sp.add_argument("--pidfile", required=True)
    rp = sub.add_parser("restart", help="restart the service of the server named in the pid file (SIGUSR1)")
    rp.add_argument("--pidfile", required=True)
    args = ap.parse_args(argv)
    return {"start": cmd_start, "stop": cmd_stop, "restart": cmd_restart}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A small stand-in for Microsoft SQL Server, for tests.

It speaks TDS 7.4 over TCP (as the FreeTDS ODBC driver uses it) and, on
request, the SQL Server Browser protocol over UDP.  It understands statements
of the shapes it knows (grammar.py): the kinds of statement a backup program
sends, and the few that FreeTDS sends on its own; anything else is refused with
error 102, as a real server refuses text it cannot parse.  What it knows
(logins, databases, rights, backup history, failures to inject) comes from a
JSON scenario; see README.md.

Usage: server.py --scenario FILE [--port N] [--browser-port N] [--keep-state]
Prints "listening on PORT" once ready and serves until SIGTERM/SIGINT.

This file holds the connection loop and the command line; the rest lies
beside it: messages.py (server messages), grammar.py (the statements
understood), protocol.py (TDS), scenario.py (the scenario's state),
statements.py (what each statement does) and browser.py (SQL Server Browser).
"""

import argparse
import json
import os
import re
import select
import signal
import socket
import struct
import sys
import threading
import time
import traceback

if __package__ in (None, ""):
    # Started as a script (python3 tests/sqlserver/server.py, as harness.py
    # does): import the modules beside this file as the package they are in.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    __package__ = "tests.sqlserver"

from .browser import serve_browser
from .grammar import bind, parse_batch
from .messages import Cancelled, Dropped, SqlError, msg
from .protocol import (COLLATION, CMD_SELECT, DONE_ATTN, DONE_COUNT, DONE_ERROR, DONE_MORE, INT, PROC_NAMES, TDS74,
                       Reader, Tokens, build_prelogin, parse_login7, parse_rpc, u8, u16)
from .scenario import GUEST_DATABASES, Login, ScenarioError, ServerState
from .statements import StatementHandlers
from .versions import compile_refusal


# ---------------------------------------------------------------------------
# One client connection

def param_decl_names(decl):
    return [m.group(0) for m in re.finditer(r"@[A-Za-z_][A-Za-z0-9_@#$]*", decl or "")]


class Session(StatementHandlers):
    def __init__(self, srv, sock):
        self.srv = srv
        self.sock = sock
        with srv.lock:
            self.spid = srv.next_spid
            srv.next_spid += 1
        self.packet_size = 4096
        self.packet_id = 1
        self.login = None        # Login the session runs as (may be a stand-in for a Windows user)
        self.groups = []         # group Logins the Windows user belongs to
        self.user_name = ""
        self.app = ""
        self.host = ""
        self.db = "master"
        self.pending = []
        self.prepared = {}
        self.next_handle = 1
        self.killed = False
        self.tok = None
        self.line = 1
        self.proc = None
        self.xact = 0

    # -- packets -------------------------------------------------------------

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except OSError:
                chunk = b""
            if not chunk:
                raise Dropped()
            buf += chunk
        return bytes(buf)

    def read_message(self):
        if self.pending:
            return self.pending.pop(0)
        typ, data = None, bytearray()
        while True:
            head = self.recv_exact(8)
            ptype, status, length = head[0], head[1], struct.unpack(">H", head[2:4])[0]
            if length < 8:
                raise Dropped()
            body = self.recv_exact(length - 8)
            if ptype == 6:
                return 6, b""
            if typ is None:
                typ = ptype
            data += body
            if status & 0x02:  # the client gave up this message
                typ, data = None, bytearray()
                continue
            if status & 0x01:
                return typ, bytes(data)

    def send_message(self, data, ptype=4):
        size = max(512, self.packet_size) - 8
        pos = 0
        while True:
            part = data[pos:pos + size]
            pos += size
            last = pos >= len(data)
            head = struct.pack(">BBHHBB", ptype, 1 if last else 0, len(part) + 8, self.spid, self.packet_id, 0)
            self.packet_id = (self.packet_id + 1) % 256
            self.sock.sendall(head + part)
            if last:
                return

    def check_attention(self, timeout=0.0):
        """Raise Cancelled when the client has sent an attention."""
        if self.killed:
            raise Dropped()
        r, _, _ = select.select([self.sock], [], [], timeout)
        if r:
            typ, data = self.read_message()
            if typ == 6:
                raise Cancelled()
            self.pending.append((typ, data))

    def wait(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            self.check_attention(min(left, 0.1))

    def alive(self):
        """False once the client has closed the connection, even if this
        session's thread has not noticed yet."""
        if self.killed:
            return False
        try:
            r, _, _ = select.select([self.sock], [], [], 0)
            return not r or bool(self.sock.recv(1, socket.MSG_PEEK))
        except OSError:
            return False

    def kill(self):
        self.killed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- main loop -----------------------------------------------------------

    def run(self):
        try:
            typ, data = self.read_message()
            if typ != 18:
                return
            self.send_message(build_prelogin(self.srv.version))
            typ, data = self.read_message()
            if typ != 16 or not self.do_login(data):
                return
            while True:
                typ, data = self.read_message()
                if typ == 6:
                    tok = Tokens(self.srv.server_name)
                    tok.done(DONE_ATTN)
                    self.send_message(bytes(tok.buf))
                elif typ == 1:
                    self.request(lambda: self.handle_batch(data))
                elif typ == 3:
                    self.request(lambda: self.handle_rpc(data))
                elif typ == 14:
                    self.request(lambda: self.handle_transaction(data))
                else:
                    return
        except (Dropped, ConnectionError, BrokenPipeError):
            pass
        except Exception:
            traceback.print_exc()
        finally:
            with self.srv.lock:
                self.srv.sessions.discard(self)
            try:
                self.sock.close()
            except OSError:
                pass
            if self.login is not None:
                self.srv.close_if_unused(self.db, leaving=self)

    def request(self, fn):
        self.tok = Tokens(self.srv.server_name)
        try:
            fn()
        except Cancelled:
            self.tok = Tokens(self.srv.server_name)
            self.tok.done(DONE_ATTN)
            self.srv.log({"event": "attention", "spid": self.spid})
        self.send_message(bytes(self.tok.buf))

    # -- login ---------------------------------------------------------------

    def find_groups(self, user):
        short = user.split("\\")[-1].lower()
        out = []
        for l in self.srv.logins.values():
            if l.type == "G":
                for m in l.members:
                    if m == user.lower() or m.split("\\")[-1] == short:
                        out.append(l)
                        break
        return out

    def authenticate(self, user, password):
        """(login, groups) when the credentials are good, (login or None, None) otherwise."""
        logins = self.srv.logins
        login = logins.get(user.lower())
        if login is not None and login.type == "G":
            return None, None
        if login is None and "\\" not in user:
            for l in logins.values():
                if l.type == "U" and l.name.split("\\")[-1].lower() == user.lower():
                    login = l
                    break
        if login is not None and login.type == "S":
            if self.srv.integrated_security_only:
                return login, None  # Windows authentication only
            return (login, []) if password == login.password else (login, None)
        if password != "":
            return login, None
        groups = self.find_groups(user)
        if login is None:
            if not groups:
                return None, None
            login = Login({"name": user, "type": "U"})
        return login, groups

    def do_login(self, data):
        f = parse_login7(data)
        self.packet_size = min(max(f["packet_size"] or 4096, 512), 32767)
        self.user_name, self.app, self.host = f["user"], f["app"], f["host"]
        tok = Tokens(self.srv.server_name)
        record = {"event": "login", "spid": self.spid, "user": f["user"], "app": f["app"], "host": f["host"],
                  "database": f["database"], "tds_version": "%08x" % f["tds_version"]}

        def fail(*errors):
            for e in errors:
                tok.error(e)
            tok.done(DONE_ERROR)
            record["errors"] = [e[0] for e in errors]
            self.srv.log(record)
            self.send_message(bytes(tok.buf))
            return False

        if f["integrated"]:
            # Windows authentication proper (FreeTDS sends NTLM when the user
            # name holds a backslash) is not available here.
            return fail(msg(18452))
        with self.srv.lock:
            login, groups = self.authenticate(f["user"], f["password"])
            if login is None or groups is None:
                return fail(msg(18456, f["user"]))
            if login.disabled:
                return fail(msg(18470, f["user"]))
            self.login, self.groups = login, groups
            dbname = f["database"] or login.default_database
            db = self.srv.databases.get(dbname.lower())
            if db is None or db.state != "ONLINE" or not self.can_access(db):
                self.login = None
                return fail(msg(4060, dbname), msg(18456, f["user"]))
            if self.single_user_taken(db):
                self.login = None
                return fail(msg(924, db.name), msg(18456, f["user"]))
            self.db = db.name
            self.srv.sessions.add(self)
        tok.envchange(1, self.db, "master")
        tok.info(msg(5701, self.db))
        tok.envchange(7, COLLATION, b"")
        tok.envchange(2, "us_english", "")
        tok.info(msg(5703, "us_english"))
        tok.loginack(self.srv.version)
        if f["has_extension"] and self.srv.version.tds_version >= TDS74:
            tok.buf += b"\xae\xff"  # FEATUREEXTACK: no optional feature taken
        tok.envchange(4, str(self.packet_size), str(self.packet_size))
        tok.done(0)
        record["login"] = login.name
        self.srv.log(record)
        self.send_message(bytes(tok.buf))
        return True

    # -- rights --------------------------------------------------------------

    def principal_names(self):
        return [self.login.name.lower()] + [g.name.lower() for g in self.groups]

    def is_sysadmin(self):
        return self.login.sysadmin or any(g.sysadmin for g in self.groups)

    def db_users(self, db):
        """The users of this session in db: those whose SID is its login's or
        one of its groups' (a same-named user of another SID is not its own)."""
        sids = {self.login.sid} | {g.sid for g in self.groups}
        return [u for u in db.users.values() if u.sid in sids]

    def can_access(self, db):
        return self.is_sysadmin() or bool(self.db_users(db)) or db.name.lower() in GUEST_DATABASES

    def roles_in(self, db):
        roles = set()
        for u in self.db_users(db):
            roles |= u.roles
        if self.is_sysadmin():
            roles.add("db_owner")
        return roles

    def has_perm(self, db, perm, obj=None):
        if self.is_sysadmin():
            return True
        users = self.db_users(db)
        roles = self.roles_in(db)
        perms = [p for u in users for p in u.permissions if p["permission"] == perm
                 and (p["object"] is None or (obj is not None and p["object"].lower() == obj.lower()))]
        if any(p["state"] == "DENY" for p in perms):
            return False
        if perm == "SELECT" and "db_denydatareader" in roles:
            return False
        if "db_owner" in roles:
            return True
        if perm == "BACKUP DATABASE" and "db_backupoperator" in roles:
            return True
        if perm == "SELECT" and "db_datareader" in roles:
            return True
        return any(p["state"] == "GRANT" for p in perms)

    def current_db(self):
        return self.srv.databases[self.db.lower()]

    def open_db(self, name):
        """The database for a USE, or the error SQL Server gives."""
        db = self.srv.databases.get(name.lower())
        if db is None:
            raise SqlError(msg(911, name))
        self.require_usable(db)
        if db.name.lower() != self.db.lower() and self.single_user_taken(db):
            raise SqlError(msg(924, db.name))
        return db

    def single_user_taken(self, db):
        """A SINGLE_USER database that another connection is using."""
        if db.user_access != "SINGLE_USER":
            return False
        live, remote = self.srv.sessions_in(db, but=self)
        return bool(live or remote)

    def require_usable(self, db, *more):
        """Refuses a database that is offline, restoring or closed to this login,
        followed by the messages in more (as BACKUP adds its 3013)."""
        if db.state == "OFFLINE":
            raise SqlError(msg(942, db.name), *more)
        if db.state == "RESTORING":
            raise SqlError(msg(927, db.name), *more)
        if not self.can_access(db):
            raise SqlError(msg(916, self.login.name, db.name), *more)

    # -- requests ------------------------------------------------------------

    def handle_batch(self, data):
        total = struct.unpack("<I", data[:4])[0] if len(data) >= 4 else 0
        if total < 4 or total > len(data):
            total = 0
        text = data[total:].decode("utf-16-le", "replace")
        self.run_statements(text, {}, in_proc=False)

    def handle_transaction(self, data):
        """Transaction manager requests (FreeTDS sends them for autocommit off
        and SQLEndTran).  Only the bookkeeping: nothing is ever undone."""
        total = struct.unpack("<I", data[:4])[0]
        r = Reader(data, total)
        req = r.u16()
        self.srv.log({"event": "transaction_request", "spid": self.spid, "request": req})

        def xact_change(typ, new, old):
            self.tok.buf += u8(0xE3) + u16(3 + len(new) + len(old)) + u8(typ) + u8(len(new)) + new + \
                u8(len(old)) + old

        if req == 5:  # begin
            self.xact += 1
            xact_change(8, struct.pack("<Q", (self.spid << 32) | self.xact), b"")
        elif req in (7, 8):  # commit, rollback
            old = struct.pack("<Q", (self.spid << 32) | self.xact)
            xact_change(9 if req == 7 else 10, b"", old)
            begin = r.left() > 0 and r.u8() & 1
            if begin:
                self.xact += 1
                xact_change(8, struct.pack("<Q", (self.spid << 32) | self.xact), b"")
        self.tok.done(0)

    def handle_rpc(self, data):
        try:
            calls = parse_rpc(data)
        except ValueError as e:
            self.srv.log({"event": "bad_rpc", "spid": self.spid, "error": str(e)})
            raise Dropped()
        for i, (proc, params) in enumerate(calls):
            more = DONE_MORE if i < len(calls) - 1 else 0
            name = PROC_NAMES.get(proc, str(proc)) if isinstance(proc, int) else proc
            self.call_proc(name, params, more)

    def call_proc(self, name, params, more):
        lname = name.lower().split(".")[-1]
        self.proc = lname
        values = [p[1] for p in params]
        status = 0
        if lname == "sp_executesql":
            stmt = values[0] if values else ""
            decl = values[1] if len(values) > 1 else ""
            err = self.run_in_proc(stmt or "", self.bind(decl, params[2:]))
        elif lname == "sp_prepare":
            handle = self.next_handle
            self.next_handle += 1
            self.prepared[handle] = (values[2] if len(values) > 2 else "", values[1] if len(values) > 1 else "")
            self.tok.returnvalue(0, params[0][0], INT, handle)
            err = False
        elif lname == "sp_prepexec":
            handle = self.next_handle
            self.next_handle += 1
            stmt, decl = (values[2] if len(values) > 2 else ""), (values[1] if len(values) > 1 else "")
            self.prepared[handle] = (stmt, decl)
            self.tok.returnvalue(0, params[0][0], INT, handle)
            err = self.run_in_proc(stmt, self.bind(decl, params[3:]))
        elif lname == "sp_execute":
            handle = values[0] if values else None
            if handle not in self.prepared:
                self.tok.error(msg(8179, handle))
                err = True
            else:
                stmt, decl = self.prepared[handle]
                err = self.run_in_proc(stmt, self.bind(decl, params[1:]))
        elif lname == "sp_unprepare":
            self.prepared.pop(values[0] if values else None, None)
            err = False
        elif lname in ("sp_addrolemember", "sp_droprolemember"):
            # called as a procedure ({call sp_addrolemember(?, ?)}): as its EXEC would run
            args = {}
            for i, (pname, value, _out, _t) in enumerate(params):
                args[(pname or ("@rolename", "@membername", "")[min(i, 2)]).lower()] = value
            err = self.run_in_proc("EXEC %s @rolename = @rolename, @membername = @membername" % lname, args)
        else:
            self.tok.error(msg(2812, name))
            self.srv.log({"event": "rpc", "spid": self.spid, "proc": name, "errors": [2812]})
            self.tok.done(DONE_ERROR | more, token=0xFE)
            return
        if not err:
            self.tok.returnstatus(status)
        self.tok.done((DONE_ERROR if err else 0) | more, token=0xFE)

    def bind(self, decl, params):
        names = param_decl_names(decl)
        out = {}
        for i, (name, value, _out, _t) in enumerate(params):
            if not name and i < len(names):
                name = names[i]
            out[name.lower()] = value
        return out

    def run_in_proc(self, stmt, params):
        saved = self.db
        err = self.run_statements(stmt, params, in_proc=True)
        if self.db != saved and saved.lower() in self.srv.databases:
            self.tok.envchange(1, saved, self.db)
            left, self.db = self.db, saved
            self.srv.close_if_unused(left)
        return err

    def run_statements(self, text, params, in_proc):
        """Run a batch; returns True when an error was sent."""
        done_token = 0xFF if in_proc else 0xFD
        plan, stmt, line, handler = [], text, 1, None
        try:
            # A batch that does not parse, that this version cannot compile,
            # or that names a parameter it was not given, runs none of its
            # statements.
            for st in parse_batch(text):
                stmt, line, handler = st.text, st.line, st.handler
                refusal = compile_refusal(st.handler, st.text, self.srv.version)
                if refusal is not None:
                    raise refusal
                plan.append((st.text, st.line, st.handler,
                             bind(st.values, params, lambda name: SqlError(msg(137, name)))))
        except SqlError as e:
            line = getattr(e, "line", line)
            for x in e.errors:
                self.tok.error(x, line)
            self.tok.done(DONE_ERROR | (DONE_MORE if in_proc else 0), token=done_token)
            record = {"event": "statement", "spid": self.spid, "login": self.login.name,
                      "database": self.db, "text": stmt, "params": params,
                      "rpc": self.proc if in_proc else None, "errors": [x[0] for x in e.errors]}
            if handler is not None:
                record["handler"] = handler
            self.srv.log(record)
            return True
        if not plan and not in_proc:
            self.tok.done(0)
        failed = False
        for i, (stmt, line, handler, values) in enumerate(plan):
            last = i == len(plan) - 1
            record = {"event": "statement", "spid": self.spid, "login": self.login.name, "database": self.db,
                      "target": self.target_database(handler, values),
                      "text": stmt, "params": params, "rpc": self.proc if in_proc else None, "handler": handler}
            status, curcmd, rows, stop = 0, 0, 0, False
            self.line = line
            try:
                self.inject(stmt, handler, values)
                rs = getattr(self, "h_" + handler)(values)
                if rs is not None:
                    self.tok.resultset(rs)
                    status, curcmd, rows = DONE_COUNT, CMD_SELECT, len(rs.rows)
            except SqlError as e:
                for x in e.errors:
                    self.tok.error(x, line)
                record["errors"] = [x[0] for x in e.errors]
                status, failed, stop = DONE_ERROR, True, e.abort
            except Cancelled:
                record["cancelled"] = True
                self.srv.log(record)
                raise
            except (Dropped, ConnectionError):
                raise
            except Exception as e:
                # a fault of this server: say so to the client, keep the session
                traceback.print_exc()
                fault = (50000, 1, 16, "Test server fault: %s: %s" % (type(e).__name__, e))
                self.tok.error(fault, line)
                record["errors"] = [fault[0]]
                status, failed, stop = DONE_ERROR, True, True
            self.srv.log(record)
            if record["target"].lower() != self.db.lower():
                # a database used from another one is in use for the statement alone
                self.srv.close_if_unused(record["target"])
            more = in_proc or not (last or stop)
            self.tok.done(status | (DONE_MORE if more else 0), curcmd, rows, token=done_token)
            if stop:
                break
        return failed

    def target_database(self, handler, v):
        if handler in ("backup", "restore", "use", "single_user", "multi_user", "drop_database", "count_rows", "count_principals",
                       "checkdb") and v.get("database") is not None:
            return str(v["database"])
        return self.db

    def inject(self, stmt, handler, v):
        database = self.target_database(handler, v)
        for rule in self.srv.rules:
            with self.srv.lock:
                if not rule.applies(stmt, database, self.login.name):
                    continue
                rule.fired += 1
            self.srv.save()
            self.srv.log({"event": "failure_rule", "spid": self.spid, "rule": rule.index, "action": rule.action})
            if rule.action == "drop":
                self.kill()
                raise Dropped()
            if rule.action == "delay":
                self.wait(rule.seconds)
            elif rule.action == "error":
                raise SqlError(*rule.errors)


# ---------------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(description="Stand-in SQL Server for tests (TDS 7.4).")
    ap.add_argument("--scenario", required=True, help="JSON scenario file")
    ap.add_argument("--port", type=int, default=0, help="TCP port (0: any free port)")
    ap.add_argument("--browser-port", type=int, default=None, help="also answer SQL Server Browser on this UDP port")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on")
    ap.add_argument("--state-dir", default=None, help="state folder (overrides the scenario's)")
    ap.add_argument("--keep-state", action="store_true",
                    help="start from server-state.json in the state folder when it exists")
    args = ap.parse_args(argv)
    try:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
        srv = ServerState(scenario, os.path.dirname(os.path.abspath(args.scenario)), args.keep_state,
                          args.state_dir)
    except (OSError, ValueError, KeyError, ScenarioError) as e:
        print("server: bad scenario %s: %s" % (args.scenario, e), file=sys.stderr)
        return 2

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    port = listener.getsockname()[1]
    udp = None
    if args.browser_port is not None:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind((args.host, args.browser_port))
        except OSError as e:
            print("server: cannot listen on UDP %d: %s" % (args.browser_port, e), file=sys.stderr)
            return 1
        threading.Thread(target=serve_browser, args=(srv, udp, port), daemon=True).start()

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    # SIGUSR1: the service restarts (harness.py restart, TestServer.restart_service)
    signal.signal(signal.SIGUSR1, lambda signum, frame: threading.Thread(target=srv.restart, daemon=True).start())
    print("listening on %d" % port, flush=True)
    while not stop.is_set():
        try:
            r, _, _ = select.select([listener], [], [], 0.2)
        except InterruptedError:
            continue
        if not r:
            continue
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        session = Session(srv, conn)
        threading.Thread(target=session.run, daemon=True).start()
    listener.close()
    if udp is not None:
        udp.close()
    with srv.lock:
        for s in list(srv.sessions):
            s.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())

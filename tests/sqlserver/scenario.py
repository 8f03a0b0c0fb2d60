"""What the test server knows, loaded from a JSON scenario: logins, databases
and their users, backup history and failure rules; and the state folder that
records them."""

import datetime
import hashlib
import json
import os
import re
import socket
import threading

from .versions import DEFAULT_VERSION, Version

# ---------------------------------------------------------------------------
# Server state, loaded from the scenario

SYSTEM_DATABASES = [("master", 1), ("tempdb", 2), ("model", 3), ("msdb", 4)]
GUEST_DATABASES = {"master", "tempdb", "msdb"}
FIXED_DB_PRINCIPALS = ["public", "dbo", "guest", "INFORMATION_SCHEMA", "sys", "db_owner", "db_accessadmin",
                       "db_securityadmin", "db_ddladmin", "db_backupoperator", "db_datareader", "db_datawriter",
                       "db_denydatareader", "db_denydatawriter"]
FIXED_DB_ROLES = [p for p in FIXED_DB_PRINCIPALS if p.startswith("db_")]
FIXED_SERVER_ROLES = ["sysadmin", "securityadmin", "serveradmin", "setupadmin", "processadmin", "diskadmin",
                      "dbcreator", "bulkadmin", "public"]


class ScenarioError(Exception):
    pass


def _bool(v):
    return bool(v) and v not in ("0", "false", "no")


def name_sid(name):
    """The SID of a login the scenario gives none: always the same for the
    same name, so that a scenario's users belong to its logins run after run."""
    return "0x" + hashlib.sha256(("login:" + name.lower()).encode("utf-8")).hexdigest()[:32].upper()


def random_sid():
    """The SID CREATE LOGIN gives a SQL login: new each time, as SQL Server's."""
    return "0x" + os.urandom(16).hex().upper()


def parse_sid(text, owner):
    """A SID written as hex text ("0x1A2B..."), in one spelling."""
    m = re.fullmatch(r"0[xX]((?:[0-9A-Fa-f]{2}){1,85})", str(text))
    if m is None:
        raise ScenarioError("%s: sid must be hex text such as 0x1A2B" % owner)
    return "0x" + m.group(1).upper()


class Login:
    def __init__(self, d):
        self.name = d["name"]
        self.type = str(d.get("type", "S")).upper()
        if self.type not in ("S", "U", "G"):
            raise ScenarioError("login %s: type must be S, U or G" % self.name)
        self.sid = parse_sid(d["sid"], "login " + self.name) if d.get("sid") else name_sid(self.name)
        self.password = d.get("password", "")
        self.disabled = _bool(d.get("disabled", False))
        self.sysadmin = _bool(d.get("sysadmin", False))
        self.default_database = d.get("default_database", "master")
        self.members = [m.lower() for m in d.get("members", [])]

    def to_json(self):
        out = {"name": self.name, "type": self.type, "sid": self.sid, "disabled": self.disabled,
               "sysadmin": self.sysadmin, "default_database": self.default_database}
        if self.type == "S":
            out["password"] = self.password
        if self.members:
            out["members"] = self.members
        return out


class User:
    def __init__(self, d, login_sid):
        """login_sid(name): the SID of the login of that name, for a user
        that does not give its own."""
        self.name = d["name"]
        self.login = d.get("login", d["name"])
        # The user belongs to the login with this SID, whatever its name.
        self.sid = parse_sid(d["sid"], "user " + self.name) if d.get("sid") else login_sid(self.login)
        self.roles = {r.lower() for r in d.get("roles", [])}
        self.permissions = []
        for p in d.get("permissions", []):
            state = str(p.get("state", "GRANT")).upper()
            if state not in ("GRANT", "DENY"):
                raise ScenarioError("user %s: permission state must be GRANT or DENY" % self.name)
            self.permissions.append({"state": state, "permission": str(p["permission"]).upper(),
                                     "object": p.get("object")})

    def to_json(self):
        return {"name": self.name, "login": self.login, "sid": self.sid, "roles": sorted(self.roles),
                "permissions": self.permissions}


class Database:
    def __init__(self, d, server, default_id):
        self.name = d["name"]
        self.id = int(d.get("database_id", default_id))
        self.state = str(d.get("state", "ONLINE")).upper()
        if self.state not in ("ONLINE", "OFFLINE", "RESTORING"):
            raise ScenarioError("database %s: state must be ONLINE, OFFLINE or RESTORING" % self.name)
        self.tables = dict(d.get("tables", {}))
        files = d.get("files")
        if files is None:
            data_dir = "C:\\Program Files\\Microsoft SQL Server\\%s\\MSSQL\\DATA\\" % server.files_folder
            files = [{"logical": self.name, "physical": data_dir + self.name + ".mdf", "type": "D",
                      "size": 8 << 20},
                     {"logical": self.name + "_log", "physical": data_dir + self.name + "_log.ldf", "type": "L",
                      "size": 8 << 20}]
        self.files = []
        for f in files:
            typ = str(f.get("type", "D")).upper()
            if typ not in ("D", "L"):
                raise ScenarioError("database %s: file type must be D or L" % self.name)
            self.files.append({"logical": f["logical"], "physical": f.get("physical", f["logical"]), "type": typ,
                               "size": int(f.get("size", 8 << 20))})
        self.users = {}
        for u in d.get("users", []):
            user = User(u, server.login_sid)
            self.users[user.name.lower()] = user
        self.backup_template = d.get("backup_template")
        self.filler_bytes = int(d.get("backup_filler_bytes", 64 << 10))
        self.created_files = list(d.get("created_files", []))
        # What a BACKUP records when the database has changed since (row
        # counts), a backup written through a faulty disk (its checksum does
        # not match), and damage that DBCC CHECKDB finds (travels in backups).
        self.backup_tables = d.get("backup_tables")
        self.damaged_backup = _bool(d.get("damaged_backup", False))
        self.consistency_errors = int(d.get("consistency_errors", 0))
        # When each table was last written (sys.dm_db_index_usage_stats):
        # "now" for a table that is being written, or a time "YYYY-MM-DD HH:MM:SS".
        self.table_updates = dict(d.get("table_updates", {}))
        # Rows that Gesden adds to a table during each BACKUP (the backup holds
        # half of them) and right after it.
        self.writes_during_backup = dict(d.get("writes_during_backup", {}))
        self.writes_after_backup = dict(d.get("writes_after_backup", {}))
        # A live database with damaged pages: BACKUP WITH CHECKSUM stops at
        # the first one, DBCC CHECKDB reports it.
        self.damaged = _bool(d.get("damaged", False))
        self.user_access = str(d.get("user_access", "MULTI_USER")).upper()
        if self.user_access not in ("MULTI_USER", "SINGLE_USER"):
            raise ScenarioError("database %s: user_access must be MULTI_USER or SINGLE_USER" % self.name)
        # AUTO_CLOSE: the database shuts down once nobody uses it, and its
        # index usage figures go with it.
        self.auto_close = _bool(d.get("auto_close", False))

    def to_json(self):
        out = {"name": self.name, "database_id": self.id, "state": self.state, "tables": self.tables,
               "files": self.files, "users": [u.to_json() for u in self.users.values()],
               "backup_filler_bytes": self.filler_bytes, "user_access": self.user_access}
        if self.backup_template:
            out["backup_template"] = self.backup_template
        if self.created_files:
            out["created_files"] = self.created_files
        if self.backup_tables is not None:
            out["backup_tables"] = self.backup_tables
        if self.damaged_backup:
            out["damaged_backup"] = True
        if self.consistency_errors:
            out["consistency_errors"] = self.consistency_errors
        if self.table_updates:
            out["table_updates"] = self.table_updates
        if self.damaged:
            out["damaged"] = True
        if self.auto_close:
            out["auto_close"] = True
        if self.writes_during_backup:
            out["writes_during_backup"] = self.writes_during_backup
        if self.writes_after_backup:
            out["writes_after_backup"] = self.writes_after_backup
        return out

    def data_file(self):
        return next((f for f in self.files if f["type"] == "D"), None)


class Rule:
    def __init__(self, d, index):
        self.index = index
        try:
            self.statement = re.compile(d.get("statement", ""), re.S)
        except re.error as e:
            raise ScenarioError("failure rule %d: bad regex: %s" % (index, e))
        self.database = d.get("database")
        self.login = d.get("login")
        self.action = d.get("action", "error")
        if self.action not in ("error", "delay", "drop"):
            raise ScenarioError("failure rule %d: action must be error, delay or drop" % index)
        self.seconds = float(d.get("seconds", 0))
        errors = d.get("errors")
        if errors is None and self.action == "error":
            errors = [d]
        self.errors = []
        for e in errors or []:
            self.errors.append((int(e.get("number", 50000)), int(e.get("state", 1)), int(e.get("class", 16)),
                                str(e.get("message", "Injected failure."))))
        self.times = d.get("times")
        self.fired = 0

    def applies(self, stmt, database, login):
        if self.times is not None and self.fired >= int(self.times):
            return False
        if self.database is not None and (database or "").lower() != self.database.lower():
            return False
        if self.login is not None and (login or "").lower() != self.login.lower():
            return False
        return self.statement.search(stmt) is not None


def engine_edition_of(edition):
    """SERVERPROPERTY('EngineEdition') that goes with an edition text: 4 Express,
    2 Standard, 3 Enterprise, Developer and the others; NULL with no edition."""
    if edition is None:
        return None
    if "Express" in edition:
        return 4
    return 2 if "Standard" in edition else 3


class ServerState:
    def __init__(self, scenario, scenario_dir, keep_state=False, state_dir=None):
        self.lock = threading.RLock()
        sc = scenario
        self.host = sc.get("host", socket.gethostname().split(".")[0].upper())
        self.instance = sc.get("instance", "")
        self.server_name = self.host + ("\\" + self.instance if self.instance else "")
        try:
            self.version = Version(sc.get("version", DEFAULT_VERSION))
        except ValueError as e:
            raise ScenarioError(str(e))
        self.product_level = sc.get("product_level", "RTM")
        # Windows authentication only: every SQL Server login is refused.
        self.integrated_security_only = _bool(sc.get("integrated_security_only", False))
        if "version" in sc:
            folder = self.version.instance_folder(self.instance or "MSSQLSERVER")
            self.files_folder = folder
        else:
            folder, self.files_folder = "MSSQL15.%s" % (self.instance or "MSSQLSERVER"), "MSSQL16.%s" % self.instance
        default_dir = "C:\\Program Files\\Microsoft SQL Server\\%s\\MSSQL\\DATA\\" % folder
        self.default_data_path = sc.get("default_data_path", default_dir)
        self.default_log_path = sc.get("default_log_path", default_dir)
        self.edition = sc.get("edition", "Express Edition (64-bit)")
        self.engine_edition = sc.get("engine_edition", engine_edition_of(self.edition))
        self.service_account = sc.get("service_account", "NT Service\\MSSQL$" + (self.instance or "MSSQLSERVER"))
        if state_dir is None:
            state_dir = os.path.join(scenario_dir, sc.get("state_dir", "."))
        self.state_dir = os.path.abspath(state_dir)
        os.makedirs(self.state_dir, exist_ok=True)
        self.drives = {k.upper().rstrip(":"): v for k, v in sc.get("drives", {"Z": "/"}).items()}
        self.backup_template = sc.get("backup_template")
        self.unwritable = [p for p in sc.get("unwritable_folders", [])]
        self.sessions = set()
        self.rules = [Rule(r, i) for i, r in enumerate(sc.get("failures", []))]
        state_file = os.path.join(self.state_dir, "server-state.json")
        if keep_state and os.path.exists(state_file):
            with open(state_file, encoding="utf-8") as f:
                saved = json.load(f)
            self._load_objects(saved)
            for rule, fired in zip(self.rules, saved.get("rules_fired", [])):
                rule.fired = fired
            # starting again is a restart of the service: the usage figures start afresh
            for db in self.databases.values():
                db.table_updates = {}
        else:
            self._load_objects(sc)
        for db in self.databases.values():
            if db.auto_close and not self.sessions_in(db)[1]:
                db.table_updates = {}  # closed: nobody uses it
        self.place_files()
        # live connections take the session ids after those of the other computers
        self.next_spid = max([51] + [r["session_id"] + 1 for r in self.remote_sessions])
        self.statement_log = os.path.join(self.state_dir, "statements.jsonl")
        self.save()

    def _load_objects(self, sc):
        self.logins = {}
        for d in sc.get("logins", []):
            login = Login(d)
            self.logins[login.name.lower()] = login
        self.databases = {}
        given = {d["name"].lower(): d for d in sc.get("databases", [])}
        for name, dbid in SYSTEM_DATABASES:
            d = dict(given.pop(name, {}))
            d.update({"name": name, "database_id": dbid})
            d.setdefault("files", [])
            self.databases[name] = Database(d, self, dbid)
        next_id = 5
        for d in sc.get("databases", []):
            if d["name"].lower() not in given:
                continue
            db = Database(d, self, next_id)
            if any(o.id == db.id for o in self.databases.values()):
                raise ScenarioError("database %s: database_id %d is taken" % (db.name, db.id))
            next_id = max(next_id, db.id + 1)
            self.databases[db.name.lower()] = db
        # Connections of other computers to the databases, with session ids
        # from 51 up (kept when the state is saved).
        self.remote_sessions = []
        for i, r in enumerate(sc.get("sessions", [])):
            self.remote_sessions.append({"session_id": int(r.get("session_id", 51 + i)), "database": r["database"],
                                         "host": r.get("host"), "program": r.get("program"),
                                         "login": r.get("login")})
        self.history = []
        for h in sc.get("backup_history", []):
            # A key given as null is a NULL column, as msdb may hold.
            copy_only, size = h.get("is_copy_only", False), h.get("backup_size", 0)
            self.history.append({"database_name": h.get("database_name"), "type": h.get("type", "D"),
                                 "is_copy_only": None if copy_only is None else _bool(copy_only),
                                 "backup_finish_date": h.get("backup_finish_date"),
                                 "backup_size": None if size is None else int(size),
                                 "physical_device_name": h.get("physical_device_name", "")})

    def login_sid(self, name):
        """The SID of the login of that name; for a name that is no login
        (a Windows user who gets in through a group), the one it would have."""
        login = self.logins.get(name.lower())
        return login.sid if login is not None else name_sid(name)

    def save(self):
        with self.lock:
            data = {"host": self.host, "instance": self.instance,
                    "logins": [l.to_json() for l in self.logins.values()],
                    "databases": [d.to_json() for d in sorted(self.databases.values(), key=lambda d: d.id)],
                    "backup_history": self.history, "sessions": self.remote_sessions,
                    "rules_fired": [r.fired for r in self.rules]}
            path = os.path.join(self.state_dir, "server-state.json")
            tmp = path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(data, f, indent=1, ensure_ascii=False)
            os.replace(tmp, path)

    def log(self, record):
        record["time"] = datetime.datetime.now().isoformat(timespec="milliseconds")
        line = json.dumps(record, ensure_ascii=False, default=str)
        with self.lock:
            with open(self.statement_log, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    # -- the service and its databases ----------------------------------------

    def restart(self):
        """A restart of the service: every live connection ends and the index
        usage figures start afresh.  The other computers' connections (the
        scenario's sessions) come back."""
        with self.lock:
            live = list(self.sessions)
            for db in self.databases.values():
                db.table_updates = {}
        for s in live:
            s.kill()
        self.save()
        self.log({"event": "service_restart", "ended": [s.spid for s in live]})

    def close_if_unused(self, name, leaving=None):
        """An AUTO_CLOSE database that nobody uses any more (leaving: a
        session that is leaving it) shuts down; its usage figures go."""
        with self.lock:
            db = self.databases.get(str(name).lower())
            if db is None or not db.auto_close or not db.table_updates:
                return
            live, remote = self.sessions_in(db, but=leaving)
            if live or remote:
                return
            db.table_updates = {}
        self.save()
        self.log({"event": "database_closed", "database": db.name})

    # -- paths -------------------------------------------------------------

    def place_files(self):
        """The scenario's database files lie on drives as a real server's do:
        a drive letter they (or the default folders) name that `drives` does
        not map is a folder of the state folder (drives/C), and on the drives
        that lie in the state folder the files' folders exist."""
        paths = [f["physical"] for db in self.databases.values() for f in db.files]
        defaults = [p for p in (self.default_data_path, self.default_log_path) if p]
        for p in paths + defaults:
            if re.match(r"^[A-Za-z]:[\\/]", p) and p[0].upper() not in self.drives:
                self.drives[p[0].upper()] = os.path.join(self.state_dir, "drives", p[0].upper())
        inside = self.state_dir.rstrip("/") + "/"
        folders = {os.path.dirname(h) for h in map(self.host_path, paths) if h} | \
                  {h for h in map(self.host_path, defaults) if h}
        for folder in sorted(folders):
            if os.path.abspath(folder).startswith(inside):
                try:
                    os.makedirs(folder, exist_ok=True)
                except OSError:
                    pass

    def host_path(self, path):
        """Where a path named in a statement lies on this machine, or None
        when it cannot lie anywhere (unknown drive, network path)."""
        if re.match(r"^[A-Za-z]:[\\/]", path):
            root = self.drives.get(path[0].upper())
            if root is None:
                return None
            rest = path[3:].replace("\\", "/")
            root = root if os.path.isabs(root) else os.path.join(self.state_dir, root)
            return os.path.normpath(os.path.join(root, rest))
        if path.startswith("\\\\") or re.match(r"^[A-Za-z]:", path) or path == "":
            return None
        return os.path.normpath(path if os.path.isabs(path) else os.path.join(self.state_dir, path))

    def resolve_file(self, path):
        if not path:
            return None
        if path.startswith("\\\\") or re.match(r"^[A-Za-z]:", path):
            return self.host_path(path)
        return os.path.normpath(path if os.path.isabs(path) else os.path.join(self.state_dir, path))

    def unwritable_folder(self, host_dir):
        real = os.path.realpath(host_dir)
        for p in self.unwritable:
            hp = self.resolve_file(p)
            if hp is None:
                continue
            hp = os.path.realpath(hp)
            if real == hp or real.startswith(hp.rstrip("/") + "/"):
                return True
        return False

    def sessions_in(self, db, but=None):
        """Who is using a database: (live sessions other than but, scenario
        sessions of other computers)."""
        live = [s for s in list(self.sessions)
                if s is not but and s.db.lower() == db.name.lower() and s.alive()]
        remote = [r for r in self.remote_sessions if r["database"].lower() == db.name.lower()]
        return live, remote

    def login_in_use(self, login):
        return any(s.login is not None and s.login.sid == login.sid and s.alive() for s in list(self.sessions)) or \
            any((r["login"] or "").lower() == login.name.lower() for r in self.remote_sessions)

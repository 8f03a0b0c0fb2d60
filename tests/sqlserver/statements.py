"""What each recognised statement does, and the backup files that BACKUP
writes and RESTORE reads."""

import datetime
import hashlib
import json
import os
import struct
import time
import uuid
import zlib

from .messages import OS_ERRORS, SqlError, msg, os_error_text
from .protocol import (BIGINT, BIT, CHAR, DATETIME, GUID, INT, INT4, NCHAR, NUMERIC, NVARCHAR, SMALLINT, TINYINT,
                       VARBINARY, VARCHAR, ResultSet, u32)
from .scenario import FIXED_DB_PRINCIPALS, FIXED_DB_ROLES, FIXED_SERVER_ROLES, Database, Login, User, random_sid
from .versions import Version, lacks_server_services

CHUNK = 1 << 20
ZEROS = bytes(CHUNK)

# ---------------------------------------------------------------------------
# Backup files.  Layout: MAGIC, u32 header length, header (JSON, UTF-8),
# u32 CRC-32 of the header, u64 content length, content, SHA-256 of header and
# content, END.  The content is the template file or a deterministic filler.

BAK_MAGIC = b"TSQLBAK1"
BAK_END = b"TSQLEND1"


class BadMedia(Exception):
    pass


def filler_chunks(seed, total):
    block = b"".join(hashlib.sha256(("%s:%d" % (seed, i)).encode()).digest() for i in range(2048))  # 64 KiB
    done = 0
    while done < total:
        n = min(len(block), total - done)
        yield block[:n]
        done += n


def read_bak_header(host_path):
    """Header of a backup file and the offset and length of its content.
    Raises OSError when it cannot be opened, BadMedia when it is not whole."""
    size = os.path.getsize(host_path)
    with open(host_path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:8] != BAK_MAGIC:
            raise BadMedia()
        hlen = struct.unpack("<I", head[8:12])[0]
        if hlen > (16 << 20) or 12 + hlen + 12 > size:
            raise BadMedia()
        hbytes = f.read(hlen)
        crc, clen = struct.unpack("<IQ", f.read(12))
        if zlib.crc32(hbytes) != crc:
            raise BadMedia()
        offset = 12 + hlen + 12
        if offset + clen + 32 + len(BAK_END) != size:
            raise BadMedia()
        f.seek(size - len(BAK_END))
        if f.read(len(BAK_END)) != BAK_END:
            raise BadMedia()
    try:
        header = json.loads(hbytes.decode("utf-8"))
    except ValueError:
        raise BadMedia()
    return header, hbytes, offset, clen


# ---------------------------------------------------------------------------
# What each recognised statement does.  v: the values its shape took from the
# text (grammar.py), parameters already bound.

# RESTORE FILELISTONLY and HEADERONLY: Microsoft's columns, in order, with
# their types, and the release each came with ((major, minor, build) or None
# for SQL Server 2005 and before).
FILELIST_COLUMNS = [
    ("LogicalName", NVARCHAR(128), None), ("PhysicalName", NVARCHAR(260), None), ("Type", CHAR(1), None),
    ("FileGroupName", NVARCHAR(128), None), ("Size", NUMERIC(20), None), ("MaxSize", NUMERIC(20), None),
    ("FileID", BIGINT, None), ("CreateLSN", NUMERIC(25), None), ("DropLSN", NUMERIC(25), None),
    ("UniqueID", GUID, None), ("ReadOnlyLSN", NUMERIC(25), None), ("ReadWriteLSN", NUMERIC(25), None),
    ("BackupSizeInBytes", BIGINT, None), ("SourceBlockSize", INT, None), ("FileGroupID", INT, None),
    ("LogGroupGUID", GUID, None), ("DifferentialBaseLSN", NUMERIC(25), None), ("DifferentialBaseGUID", GUID, None),
    ("IsReadOnly", BIT, None), ("IsPresent", BIT, None), ("TDEThumbprint", VARBINARY(32), (10,)),
    ("SnapshotURL", NVARCHAR(360), (13,)),
]

HEADERONLY_COLUMNS = [
    ("BackupName", NVARCHAR(128), None), ("BackupDescription", NVARCHAR(255), None), ("BackupType", SMALLINT, None),
    ("ExpirationDate", DATETIME, None), ("Compressed", BIT, None), ("Position", SMALLINT, None),
    ("DeviceType", TINYINT, None), ("UserName", NVARCHAR(128), None), ("ServerName", NVARCHAR(128), None),
    ("DatabaseName", NVARCHAR(128), None), ("DatabaseVersion", INT, None), ("DatabaseCreationDate", DATETIME, None),
    ("BackupSize", NUMERIC(20), None), ("FirstLSN", NUMERIC(25), None), ("LastLSN", NUMERIC(25), None),
    ("CheckpointLSN", NUMERIC(25), None), ("DatabaseBackupLSN", NUMERIC(25), None),
    ("BackupStartDate", DATETIME, None), ("BackupFinishDate", DATETIME, None), ("SortOrder", SMALLINT, None),
    ("CodePage", SMALLINT, None), ("UnicodeLocaleId", INT, None), ("UnicodeComparisonStyle", INT, None),
    ("CompatibilityLevel", TINYINT, None), ("SoftwareVendorId", INT, None), ("SoftwareVersionMajor", INT, None),
    ("SoftwareVersionMinor", INT, None), ("SoftwareVersionBuild", INT, None), ("MachineName", NVARCHAR(128), None),
    ("Flags", INT, None), ("BindingID", GUID, None), ("RecoveryForkID", GUID, None),
    ("Collation", NVARCHAR(128), None), ("FamilyGUID", GUID, None), ("HasBulkLoggedData", BIT, None),
    ("IsSnapshot", BIT, None), ("IsReadOnly", BIT, None), ("IsSingleUser", BIT, None),
    ("HasBackupChecksums", BIT, None), ("IsDamaged", BIT, None), ("BeginsLogChain", BIT, None),
    ("HasIncompleteMetaData", BIT, None), ("IsForceOffline", BIT, None), ("IsCopyOnly", BIT, None),
    ("FirstRecoveryForkID", GUID, None), ("ForkPointLSN", NUMERIC(25), None), ("RecoveryModel", NVARCHAR(60), None),
    ("DifferentialBaseLSN", NUMERIC(25), None), ("DifferentialBaseGUID", GUID, None),
    ("BackupTypeDescription", NVARCHAR(60), None), ("BackupSetGUID", GUID, None),
    ("CompressedBackupSize", BIGINT, (10,)), ("containment", TINYINT, (11,)),
    ("KeyAlgorithm", NVARCHAR(32), (12, 0, 2342)), ("EncryptorThumbprint", VARBINARY(20), (12, 0, 2342)),
    ("EncryptorType", NVARCHAR(32), (12, 0, 2342)),
    ("LastValidRestoreTime", DATETIME, (16,)), ("TimeZone", SMALLINT, (16,)),
    ("CompressionAlgorithm", NVARCHAR(32), (16,)),
]


def result_for(version, columns, rows):
    """The columns (name, type, since) a release has, and those values of each
    row (given for every column of the table)."""
    keep = [i for i, (_, _, since) in enumerate(columns) if since is None or version.at_least(*since)]
    return ResultSet([columns[i][:2] for i in keep], [[row[i] for i in keep] for row in rows])


def backup_version(header, default):
    """The release that wrote a backup (files of earlier runs say nothing: this one)."""
    try:
        return Version(header["server_version"])
    except (KeyError, ValueError):
        return default


def backup_has_checksums(header):
    """Whether the backup was made WITH CHECKSUM (files of earlier runs always were)."""
    return header.get("checksum", True)


def server_property(srv, name):
    """SERVERPROPERTY(name) of this server: its value (str, int or None)."""
    version = srv.version
    updates = version.has_update_properties()
    values = {
        "productversion": version.text, "productlevel": srv.product_level,
        "productmajorversion": str(version.major) if updates else None,
        "productminorversion": str(version.minor) if updates else None,
        "edition": srv.edition, "engineedition": srv.engine_edition,
        "isintegratedsecurityonly": 1 if srv.integrated_security_only else 0,
        "instancedefaultdatapath": srv.default_data_path if updates else None,
        "instancedefaultlogpath": srv.default_log_path if updates else None,
        "servername": srv.server_name, "machinename": srv.host, "instancename": srv.instance or None,
    }
    return values.get(str(name).lower())


def cast_property(value, item):
    """A property as CAST/CONVERT gives it: (column type, value)."""
    typ, length = item["type"], item.get("length")
    if typ in ("int", "bigint"):
        if isinstance(value, str):
            try:
                value = int(value)
            except ValueError:
                raise SqlError(msg(245, "nvarchar", value, typ))
        return (INT if typ == "int" else BIGINT), value
    length = 128 if typ == "sysname" else length
    text = None if value is None else str(value)[:length]
    return (VARCHAR(length) if typ == "varchar" else NVARCHAR(length)), text


def pages(size):
    return max(1, int(size) // 8192)


class StatementHandlers:
    """Mixed into Session: one h_<handler> method per handler of grammar.SHAPES."""

    def h_select_one(self, v):
        return ResultSet([("", INT4)], [[1]])

    def h_set_option(self, v):
        return None

    def h_is_sysadmin(self, v):
        return ResultSet([("", INT)], [[1 if self.is_sysadmin() else 0]])

    def h_edition(self, v):
        return ResultSet([("", NVARCHAR(128))], [[server_property(self.srv, "Edition")]])

    def h_engine_edition(self, v):
        return ResultSet([("", INT)], [[server_property(self.srv, "EngineEdition")]])

    def h_default_paths(self, v):
        return ResultSet([("", NVARCHAR(4000)), ("", NVARCHAR(4000))],
                         [[server_property(self.srv, "InstanceDefaultDataPath"),
                           server_property(self.srv, "InstanceDefaultLogPath")]])

    def h_server_properties(self, v):
        """SERVERPROPERTY(...) read as a type, and @@VERSION, any number of them."""
        columns, row = [], []
        for item in v["items"]:
            if item.get("version"):
                typ, value = NVARCHAR(300), self.srv.version.version_text(self.srv.edition, self.srv.product_level)
            else:
                typ, value = cast_property(server_property(self.srv, item["property"]), item)
            columns.append(("", typ))
            row.append(value)
        return ResultSet(columns, [row])

    def h_sessions(self, v):
        """Other user sessions whose current database is the one named.
        Without VIEW SERVER STATE a login sees only its own session, which
        the statement leaves out."""
        rows = []
        with self.srv.lock:
            db = self.srv.databases.get(str(v["database"]).lower())
            if db is not None and self.is_sysadmin():
                live, remote = self.srv.sessions_in(db, but=self)
                rows = [[s.spid, s.host or None, s.app or None] for s in live if s.login is not None]
                rows += [[r["session_id"], r["host"], r["program"]] for r in remote]
        rows.sort(key=lambda r: r[0])
        return ResultSet([("session_id", SMALLINT), ("host_name", NVARCHAR(128)), ("program_name", NVARCHAR(128))],
                         rows)

    def h_processes(self, v):
        """sys.sysprocesses, the view every version has: the other sessions
        whose current database is the one named.  hostname and program_name are
        nchar(128), blank-padded, never NULL.  Without VIEW SERVER STATE a
        login sees only its own session, which the statement leaves out."""
        rows = []
        with self.srv.lock:
            db = self.srv.databases.get(str(v["database"]).lower())
            if db is not None and self.is_sysadmin():
                live, remote = self.srv.sessions_in(db, but=self)
                rows = [[s.spid, s.host or "", s.app or ""] for s in live if s.login is not None]
                rows += [[r["session_id"], r["host"] or "", r["program"] or ""] for r in remote]
        rows.sort(key=lambda r: r[0])
        return ResultSet([("spid", SMALLINT), ("hostname", NCHAR(128)), ("program_name", NCHAR(128))], rows)

    def h_user_databases(self, v):
        other = str(v["exclude"]).lower()
        with self.srv.lock:
            names = [d.name for d in self.srv.databases.values()
                     if d.id > 4 and d.state == "ONLINE" and d.name.lower() != other]
        names.sort(key=str.lower)
        return ResultSet([("name", NVARCHAR(128))], [[n] for n in names])

    def h_count_database(self, v):
        name = str(v["name"]).lower()
        with self.srv.lock:
            n = sum(1 for d in self.srv.databases.values() if d.name.lower() == name)
        return ResultSet([("", INT)], [[n]])

    def h_service_account(self, v):
        if lacks_server_services(self.srv.version):
            raise SqlError(msg(208, "sys.dm_server_services"))
        if not self.is_sysadmin():
            raise SqlError(msg(300, "VIEW SERVER STATE", "server", "master"), msg(297))
        rows = [] if self.srv.service_account is None else [[self.srv.service_account]]
        return ResultSet([("service_account", NVARCHAR(256))], rows)

    def h_history(self, v):
        msdb = self.srv.databases["msdb"]
        if not self.has_perm(msdb, "SELECT", "backupset") or not self.can_access(msdb):
            raise SqlError(msg(229, "backupset", "msdb", "dbo"))
        with self.srv.lock:
            # Descending, NULL dates last (SQL Server sorts NULL as the lowest value).
            rows = sorted(self.srv.history, key=lambda h: (h["backup_finish_date"] is not None,
                                                           h["backup_finish_date"] or ""), reverse=True)
        if v.get("rows") is not None:
            rows = rows[:v["rows"]]
        out = []
        for h in rows:
            date, size, copy_only = h["backup_finish_date"], h["backup_size"], h["is_copy_only"]
            out.append([h["database_name"], h["type"], None if copy_only is None else int(bool(copy_only)),
                        None if date is None else date[:16], None if size is None else int(size) // 1048576,
                        h["physical_device_name"]])
        cols = [("database_name", NVARCHAR(128)), ("type", CHAR(1)), ("is_copy_only", BIT), ("", VARCHAR(16)),
                ("", INT), ("physical_device_name", NVARCHAR(260))]
        return ResultSet(cols, out)

    # -- logins and users ------------------------------------------------------

    def visible_login(self, name):
        login = self.srv.logins.get(name.lower())
        if login is None:
            return None
        if self.is_sysadmin() or login.name.lower() in self.principal_names():
            return login
        return None

    def h_login(self, v):
        """IF SUSER_ID(login) IS NULL CREATE LOGIN new_login ... ELSE ALTER LOGIN altered_login ..."""
        with self.srv.lock:
            if self.visible_login(v["login"]) is None:
                self.create_login(v["new_login"], v["password"], v.get("default_database", "master"))
            else:
                self.change_password(v["altered_login"], v["new_password"])
        self.srv.save()

    def create_login(self, name, password, default_database):
        if not self.is_sysadmin():
            raise SqlError(msg(15247))
        if name.lower() in self.srv.logins:
            raise SqlError(msg(15025, name))
        self.srv.logins[name.lower()] = Login({"name": name, "type": "S", "password": password,
                                               "default_database": default_database, "sid": random_sid()})

    def change_password(self, name, password):
        login = self.visible_login(name)
        if login is None or not self.is_sysadmin():
            raise SqlError(msg(15151, "alter", "login", name))
        if login.type != "S":
            raise SqlError(msg(15080))
        login.password = password

    def h_use(self, v):
        db = self.open_db(v["database"])
        old, self.db = self.db, db.name
        self.tok.envchange(1, db.name, old)
        self.tok.info(msg(5701, db.name), self.line)
        if old.lower() != db.name.lower():
            self.srv.close_if_unused(old)

    def h_create_user(self, v):
        """IF USER_ID(user) IS NULL CREATE USER new_user [FOR LOGIN login]"""
        name, login_name = v["new_user"], v.get("login", v["new_user"])
        with self.srv.lock:
            db = self.current_db()
            if v["user"].lower() in db.users:
                return None  # IF USER_ID(...) IS NULL is false
            if not self.is_sysadmin() and "db_owner" not in self.roles_in(db):
                raise SqlError(msg(15247))
            if name.lower() in [p.lower() for p in FIXED_DB_PRINCIPALS] or name.lower() in db.users:
                raise SqlError(msg(15023, name))
            login = self.srv.logins.get(login_name.lower())
            if login is None:
                raise SqlError(msg(15007, login_name))
            if any(u.sid == login.sid for u in db.users.values()):
                raise SqlError(msg(15063))
            db.users[name.lower()] = User({"name": name, "login": login.name, "sid": login.sid}, None)
        self.srv.save()

    def h_alter_user(self, v):
        """ALTER USER user WITH LOGIN = login: the user takes the login's SID
        (how an orphaned user, restored from another server, finds its login again)."""
        name, login_name = v["user"], v["login"]
        with self.srv.lock:
            db = self.current_db()
            user = db.users.get(name.lower())
            if user is None or not (self.is_sysadmin() or "db_owner" in self.roles_in(db)):
                raise SqlError(msg(15151, "alter", "user", name))
            login = self.srv.logins.get(login_name.lower())
            if login is None:
                raise SqlError(msg(15401, login_name) if "\\" in login_name else msg(15007, login_name))
            if any(u is not user and u.sid == login.sid for u in db.users.values()):
                raise SqlError(msg(15063))
            user.login, user.sid = login.name, login.sid
        self.srv.save()

    def h_add_member(self, v):
        role, member = v["role"], v["member"]
        with self.srv.lock:
            db = self.current_db()
            fixed = [r for r in FIXED_DB_ROLES if r == role.lower()]
            if not fixed or (not self.is_sysadmin() and "db_owner" not in self.roles_in(db)):
                raise SqlError(msg(15151, "alter", "role", role))
            user = db.users.get(member.lower())
            if user is None:
                raise SqlError(msg(15151, "add", "principal", member))
            user.roles.add(fixed[0])
        self.srv.save()

    def h_role_member_proc(self, v):
        """sp_addrolemember / sp_droprolemember: a fixed database role of the
        current database, a user of it by name."""
        role, member = str(v["role"]), str(v["member"])
        with self.srv.lock:
            db = self.current_db()
            if not self.is_sysadmin() and "db_owner" not in self.roles_in(db):
                raise SqlError(msg(15247))
            fixed = [r for r in FIXED_DB_ROLES if r == role.lower()]
            if not fixed:
                raise SqlError(msg(15014, role))
            user = db.users.get(member.lower())
            if user is None:
                raise SqlError(msg(15410, member))
            if v.get("add"):
                user.roles.add(fixed[0])
            else:
                user.roles.discard(fixed[0])
        self.srv.save()

    def h_role_members(self, v):
        """The roles sys.database_role_members lists for the current user: dbo
        (a sysadmin) is in db_owner; otherwise the session's own user, or the
        user of its Windows group."""
        with self.srv.lock:
            db = self.current_db()
            if self.is_sysadmin():
                roles = {"db_owner"}
            else:
                users = self.db_users(db)
                own = [u for u in users if u.sid == self.login.sid] or users[:1]
                roles = set().union(*(u.roles for u in own)) if own else set()
        return ResultSet([("name", NVARCHAR(128))], [[r] for r in sorted(roles)])

    def h_rights(self, v):
        db = self.current_db()
        with self.srv.lock:
            backup = 1 if self.has_perm(db, "BACKUP DATABASE") else 0
            roles = self.roles_in(db)
        return ResultSet([("", INT), ("", INT), ("", INT)],
                         [[backup, 1 if "db_datawriter" in roles else 0, 1 if "db_owner" in roles else 0]])

    def write_rows(self, db, writes):
        """Gesden adding rows (caller holds the lock): the tables grow and their usage figures show
        them being written (as "now" in table_updates: Gesden goes on writing)."""
        for t, n in writes.items():
            for table in db.tables:
                if table.lower() == t.lower():
                    db.tables[table] += int(n)
                    db.table_updates[table] = "now"

    def h_view_rights(self, v):
        db = self.current_db()
        with self.srv.lock:
            state = 1 if self.has_perm(db, "VIEW DATABASE STATE") else 0
            definition = 1 if self.has_perm(db, "VIEW DEFINITION") else 0
        return ResultSet([("", INT), ("", INT)], [[state, definition]])

    def h_grant(self, v):
        """A database permission for a user of the current database (who may grant: sysadmin or db_owner)."""
        perm, grantee = v["permission"], v["grantee"]
        with self.srv.lock:
            db = self.current_db()
            if not self.is_sysadmin() and "db_owner" not in self.roles_in(db):
                raise SqlError(msg(15151, "find", "user", grantee))
            user = db.users.get(grantee.lower())
            if user is None:
                raise SqlError(msg(15151, "find", "user", grantee))
            user.permissions = [p for p in user.permissions if not (p["permission"] == perm and p["object"] is None)]
            user.permissions.append({"state": "GRANT", "permission": perm, "object": None})
        self.srv.save()

    def h_partition_rows(self, v):
        """The rows of a table's heap or clustered index: VIEW DATABASE STATE to read
        the view, and the table's name resolves only for who may see it (VIEW
        DEFINITION or a right on the table), else NULL."""
        dbname = str(v.get("database", self.db))
        db = self.srv.databases.get(dbname.lower())
        if db is None:
            raise SqlError(msg(208, "%s.sys.dm_db_partition_stats" % dbname))
        self.require_usable(db)
        parts = [p.strip("[]") for p in str(v["object"]).split(".")]
        with self.srv.lock:
            if not self.has_perm(db, "VIEW DATABASE STATE"):
                raise SqlError(msg(300, "VIEW DATABASE STATE", db.name, db.name), msg(297))
            rows = None
            if len(parts) in (2, 3) and parts[-2].lower() == "dbo" and (len(parts) == 2 or parts[0].lower() == db.name.lower()):
                visible = self.has_perm(db, "VIEW DEFINITION") or self.has_perm(db, "SELECT", parts[-1])
                for t, n in db.tables.items():
                    if visible and t.lower() == parts[-1].lower():
                        rows = int(n)
        return ResultSet([("", BIGINT)], [[rows]])

    def h_count_principals(self, v):
        dbname, name = v.get("database", self.db), str(v["name"])
        db = self.srv.databases.get(dbname.lower())
        if db is None:
            raise SqlError(msg(208, "%s.sys.database_principals" % dbname))
        self.require_usable(db)
        with self.srv.lock:
            names = [u.name.lower() for u in db.users.values()] + [p.lower() for p in FIXED_DB_PRINCIPALS]
        return ResultSet([("", INT)], [[names.count(name.lower())]])

    def h_drop_user(self, v):
        name = v["user"]
        with self.srv.lock:
            db = self.current_db()
            if (not self.is_sysadmin() and "db_owner" not in self.roles_in(db)) or name.lower() not in db.users:
                raise SqlError(msg(15151, "drop", "user", name))
            del db.users[name.lower()]
        self.srv.save()

    def h_server_principal(self, v):
        name = str(v["name"])
        rows = []
        with self.srv.lock:
            login = self.visible_login(name)
            if login is not None:
                rows.append([login.type, 1 if login.sysadmin else 0])
            elif name.lower() in FIXED_SERVER_ROLES:
                rows.append(["R", 1 if name.lower() == "sysadmin" else 0])
        return ResultSet([("type", CHAR(1)), ("", INT)], rows)

    def h_drop_login(self, v):
        name = v["login"]
        with self.srv.lock:
            if not self.is_sysadmin() or name.lower() not in self.srv.logins:
                raise SqlError(msg(15151, "drop", "login", name))
            if self.srv.login_in_use(self.srv.logins[name.lower()]):
                raise SqlError(msg(15434, name))
            del self.srv.logins[name.lower()]
        self.srv.save()

    # -- row counts --------------------------------------------------------------

    def h_count_rows(self, v):
        dbname, table = v.get("database", self.db), v["table"]
        full = "%s.dbo.%s" % (dbname, table)
        db = self.srv.databases.get(dbname.lower())
        if db is None:
            raise SqlError(msg(208, full))
        self.require_usable(db)
        with self.srv.lock:
            rows = None
            for t, n in db.tables.items():
                if t.lower() == table.lower():
                    table, rows = t, n
            if rows is None:
                raise SqlError(msg(208, full))
            if not self.has_perm(db, "SELECT", table):
                raise SqlError(msg(229, table, db.name, "dbo"))
        return ResultSet([("", BIGINT if v.get("big") else INT)], [[int(rows)]])

    # -- databases -----------------------------------------------------------------

    def alterable_db(self, name):
        """The database an ALTER DATABASE ... SET changes, or its refusal."""
        db = self.srv.databases.get(name.lower())
        if db is None or not (self.is_sysadmin() or (self.can_access(db) and "db_owner" in self.roles_in(db))):
            raise SqlError(msg(5011, name), msg(5069))
        if db.state == "RESTORING":
            # statement-level failure: SQL Server goes on with the rest of the batch
            raise SqlError(msg(5052), msg(5069), abort=False)
        return db

    def h_single_user(self, v):
        db = self.alterable_db(v["database"])
        if not v.get("rollback_immediate"):
            # Without a termination clause the statement waits until every other
            # user has left the database (or the client cancels it).
            while any(self.srv.sessions_in(db, but=self)):
                self.check_attention(0.05)
        with self.srv.lock:
            others = [s for s in self.srv.sessions if s is not self and s.db.lower() == db.name.lower()]
            # ROLLBACK IMMEDIATE ends the other computers' connections too
            self.srv.remote_sessions = [r for r in self.srv.remote_sessions
                                        if r["database"].lower() != db.name.lower()]
            db.user_access = "SINGLE_USER"
        for s in others:
            s.kill()
        self.srv.save()

    def h_multi_user(self, v):
        db = self.alterable_db(v["database"])
        with self.srv.lock:
            db.user_access = "MULTI_USER"
        self.srv.save()

    def h_drop_database(self, v):
        name = v["database"]
        with self.srv.lock:
            db = self.srv.databases.get(name.lower())
            if db is None or not (self.is_sysadmin() or (self.can_access(db) and "db_owner" in self.roles_in(db))):
                raise SqlError(msg(3701, name))
            if db.id <= 4:
                raise SqlError(msg(3708, db.name))
            if any(s.db.lower() == db.name.lower() and s.alive() for s in self.srv.sessions):
                raise SqlError(msg(3702, db.name))
            del self.srv.databases[db.name.lower()]
            for path in db.created_files:
                try:
                    os.remove(path)
                except OSError:
                    pass
        self.srv.save()

    def h_checkdb(self, v):
        name = v.get("database", self.db)
        db = self.srv.databases.get(name.lower())
        if db is None:
            raise SqlError(msg(2520, name))
        self.require_usable(db)
        if not (self.is_sysadmin() or "db_owner" in self.roles_in(db)):
            raise SqlError(msg(916, self.login.name, db.name))
        found = max(db.consistency_errors, 1 if db.damaged else 0)
        if found:
            errors = [msg(8939, 1977058079 + i, 72057594041860096 + i, 72057594047561728 + i, 153 + i)
                      for i in range(found)]
            raise SqlError(*errors, msg(8989, found, db.name))

    # -- BACKUP ----------------------------------------------------------------------

    def backup_target(self, path, abnormal):
        hp = self.srv.host_path(path)
        if hp is None or not os.path.isdir(os.path.dirname(hp)):
            raise SqlError(msg(3201, path, OS_ERRORS[3]), abnormal)
        if os.path.isdir(hp) or self.srv.unwritable_folder(os.path.dirname(hp)):
            raise SqlError(msg(3201, path, OS_ERRORS[5]), abnormal)
        return hp

    def h_backup(self, v):
        name, path = str(v["database"]), str(v["disk"])
        abnormal = msg(3013, "BACKUP DATABASE")
        with self.srv.lock:
            db = self.srv.databases.get(name.lower())
            if db is None:
                raise SqlError(msg(911, name), abnormal)
            if db.name.lower() == "tempdb":
                raise SqlError(msg(3147), abnormal)
            self.require_usable(db, abnormal)
            if not self.has_perm(db, "BACKUP DATABASE"):
                raise SqlError(msg(262, "BACKUP DATABASE", db.name), abnormal)
            template = db.backup_template or self.srv.backup_template
            template_path = self.srv.resolve_file(template) if template else None
            header = {"database": db.name, "database_id": db.id, "server": self.srv.server_name,
                      "backup_name": None if v.get("name") is None else str(v["name"]),
                      "copy_only": bool(v.get("copy_only")),
                      "files": [dict(f) for f in db.files],
                      "tables": dict(db.tables if db.backup_tables is None else db.backup_tables),
                      "users": [u.to_json() for u in db.users.values()],
                      "consistency_errors": db.consistency_errors, "user_access": db.user_access,
                      "checksum": bool(v.get("checksum")), "server_version": self.srv.version.text,
                      "user": self.login.name}
            # Rows written while the backup runs: it holds about half of them.
            for t, n in db.writes_during_backup.items():
                for held in header["tables"]:
                    if held.lower() == t.lower():
                        header["tables"][held] += int(n) // 2
            self.write_rows(db, db.writes_during_backup)
            filler = db.filler_bytes
            damaged = db.damaged_backup
            bad_page = None
            if db.damaged and header["checksum"]:
                data = db.data_file()
                bad_page = msg(3043, db.name, 1, 153, data["physical"] if data else db.name)
            elif db.damaged:
                # without CHECKSUM no page is verified: the damage goes into the backup
                header["consistency_errors"] = max(1, db.consistency_errors)
        hp = self.backup_target(path, abnormal)
        start = time.monotonic()
        try:
            if template_path:
                clen = os.path.getsize(template_path)
                source = open(template_path, "rb")
            else:
                clen, source = filler, None
        except OSError as e:
            raise SqlError(msg(3201, template, os_error_text(e)), abnormal)
        header["finished"] = datetime.datetime.now().isoformat(timespec="seconds")
        hbytes = json.dumps(header, ensure_ascii=False).encode("utf-8")
        digest = hashlib.sha256(hbytes)
        try:
            try:
                out = open(hp, "wb")
            except OSError as e:
                raise SqlError(msg(3201, path, os_error_text(e)), abnormal)
            try:  # a full disk shows at the latest when the file is closed
                with out:
                    try:
                        out.write(BAK_MAGIC + u32(len(hbytes)) + hbytes + struct.pack("<IQ", zlib.crc32(hbytes), clen))
                        chunks = filler_chunks(db.name, clen) if source is None else iter(lambda: source.read(CHUNK), b"")
                        written = 0
                        for chunk in chunks:
                            if written + len(chunk) > clen:
                                chunk = chunk[:clen - written]
                            # Zeros are skipped over, so that a template of many GB of zeros
                            # makes a sparse file and costs no disk.
                            if chunk == ZEROS[:len(chunk)]:
                                out.seek(len(chunk), os.SEEK_CUR)
                            else:
                                out.write(chunk)
                            digest.update(chunk)
                            written += len(chunk)
                            self.check_attention()
                            if bad_page is not None:
                                # the page checksum fails part-way: the file stays incomplete
                                raise SqlError(bad_page, abnormal)
                            if written >= clen:
                                break
                        if bad_page is not None:
                            raise SqlError(bad_page, abnormal)
                        if written != clen:
                            raise SqlError(msg(3201, template, OS_ERRORS[32]), abnormal)
                        if damaged:
                            digest.update(b"damaged on the way to the disk")
                        out.write(digest.digest() + BAK_END)
                    except OSError as e:
                        raise SqlError(msg(3202, path, os_error_text(e)), abnormal)
            except OSError as e:
                raise SqlError(msg(3202, path, os_error_text(e)), abnormal)
        finally:
            if source is not None:
                source.close()
        size = os.path.getsize(hp)
        with self.srv.lock:
            self.write_rows(db, db.writes_after_backup)
            self.srv.history.append({"database_name": db.name, "type": "D", "is_copy_only": header["copy_only"],
                                     "backup_finish_date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
                                     "backup_size": size, "physical_device_name": path})
        self.srv.save()
        total = 0
        for f in header["files"]:
            n = pages(f["size"]) if f["type"] == "D" else 2
            total += n
            self.tok.info(msg(4035, n, db.name, f["logical"]), self.line)
        secs = max(time.monotonic() - start, 0.001)
        self.tok.info(msg(3014, "BACKUP DATABASE", total, secs, size / 1048576 / secs), self.line)

    # -- RESTORE ---------------------------------------------------------------------

    def need_create_database(self, verb):
        if not self.is_sysadmin():
            raise SqlError(msg(262, "CREATE DATABASE", "master"), msg(3013, verb))

    def open_backup(self, path, verb):
        abnormal = msg(3013, verb)
        hp = self.srv.host_path(path)
        if hp is None or not os.path.isdir(os.path.dirname(hp)):
            raise SqlError(msg(3201, path, OS_ERRORS[3], state=2), abnormal)
        if not os.path.exists(hp):
            raise SqlError(msg(3201, path, OS_ERRORS[2], state=2), abnormal)
        if os.path.isdir(hp):
            raise SqlError(msg(3201, path, OS_ERRORS[5], state=2), abnormal)
        try:
            header, hbytes, offset, clen = read_bak_header(hp)
        except BadMedia:
            raise SqlError(msg(3241, path), abnormal)
        except OSError as e:
            raise SqlError(msg(3201, path, os_error_text(e), state=2), abnormal)
        return hp, header, hbytes, offset, clen

    def verify_content(self, hp, header, hbytes, offset, clen, path, verb, checksum_asked):
        """Reads the whole backup.  A backup made WITH CHECKSUM has its
        checksum verified (whether or not the statement asks for it); of one
        made without, WITH CHECKSUM is refused, and damage in its content goes
        unnoticed (True is returned)."""
        if not backup_has_checksums(header):
            if checksum_asked:
                raise SqlError(msg(3187), msg(3013, verb))
            return not self.content_matches(hp, hbytes, offset, clen, path, verb)
        if not self.content_matches(hp, hbytes, offset, clen, path, verb):
            raise SqlError(msg(3241, path), msg(3013, verb))
        return False

    def content_matches(self, hp, hbytes, offset, clen, path, verb):
        digest = hashlib.sha256(hbytes)
        try:
            with open(hp, "rb") as f:
                f.seek(offset)
                left = clen
                while left > 0:
                    chunk = f.read(min(CHUNK, left))
                    if not chunk:
                        break
                    digest.update(chunk)
                    left -= len(chunk)
                    self.check_attention()
                stored = f.read(32)
        except OSError as e:
            raise SqlError(msg(3201, path, os_error_text(e), state=2), msg(3013, verb))
        if left:
            raise SqlError(msg(3241, path), msg(3013, verb))
        return stored == digest.digest()

    def h_verifyonly(self, v):
        path = str(v["disk"])
        self.need_create_database("VERIFY DATABASE")
        hp, header, hbytes, offset, clen = self.open_backup(path, "VERIFY DATABASE")
        self.verify_content(hp, header, hbytes, offset, clen, path, "VERIFY DATABASE", v.get("checksum"))
        self.tok.info(msg(3262), self.line)

    def h_headeronly(self, v):
        path = str(v["disk"])
        self.need_create_database("RESTORE HEADERONLY")
        hp, header, _hb, _off, clen = self.open_backup(path, "RESTORE HEADERONLY")
        finished = datetime.datetime.fromisoformat(header.get("finished", "2000-01-01T00:00:00"))
        created = datetime.datetime(2019, 6, 3, 10, 12, 40)
        guid = str(uuid.uuid5(uuid.NAMESPACE_URL, "%s/%s" % (header.get("server"), header.get("database"))))
        set_guid = str(uuid.uuid5(uuid.NAMESPACE_URL, "%s/%s" % (guid, header.get("finished"))))
        made_by = backup_version(header, self.srv.version)
        checksums, single = backup_has_checksums(header), header.get("user_access") == "SINGLE_USER"
        server = header.get("server") or ""
        size = os.path.getsize(hp)
        row = [header.get("backup_name"), None, 1, None, 0, 1, 2, header.get("user", "RECEPCION\\recepcion"), server,
               header.get("database"), made_by.database_version, created, size, 37000000001000001,
               37000000003000001, 37000000002000001, 0, finished, finished, 52, 0, 3082, 196609,
               made_by.compatibility_level, 4608, made_by.major, made_by.minor, made_by.build, server.split("\\")[0],
               512 | (16 if checksums else 0) | (8 if single else 0), guid, guid, "Modern_Spanish_CI_AS", guid, 0, 0, 0,
               1 if single else 0, 1 if checksums else 0, 0, 0, 0, 0, 1 if header.get("copy_only") else 0,
               guid, None, "SIMPLE", None, None, "Database", set_guid, size, 0, None, None, None, None, None, None]
        return result_for(self.srv.version, HEADERONLY_COLUMNS, [row])

    def h_database_files(self, v):
        name = str(v["database"]).lower()
        with self.srv.lock:
            db = self.srv.databases.get(name)
            rows = [[f["logical"], 0 if f["type"] == "D" else 1, f["physical"]] for f in db.files] \
                if db is not None and self.is_sysadmin() else []
        return ResultSet([("name", NVARCHAR(128)), ("type", TINYINT), ("physical_name", NVARCHAR(260))], rows)

    def h_data_file_pages(self, v):
        """A database's data files (type ROWS), in 8 KB pages: any user of the database may read them."""
        dbname = str(v.get("database", self.db))
        db = self.srv.databases.get(dbname.lower())
        if db is None:
            raise SqlError(msg(208, "%s.sys.database_files" % dbname))
        self.require_usable(db)
        with self.srv.lock:
            if not self.can_access(db):
                raise SqlError(msg(916, self.login.name, db.name))
            pages = sum(f["size"] for f in db.files if f["type"] == "D") // 8192
        return ResultSet([("", BIGINT)], [[pages]])

    def h_file_owners(self, v):
        """How many files of any database are this path (Windows compares names without regard to case)."""
        path = str(v["path"]).lower()
        with self.srv.lock:
            n = sum(1 for d in self.srv.databases.values() for f in d.files if f["physical"].lower() == path)
        if not self.is_sysadmin():
            n = 0  # the catalog shows other databases' files only to those who may create databases
        return ResultSet([("", INT)], [[n]])

    def h_master_files(self, v):
        name = str(v["database"]).lower()
        with self.srv.lock:
            db = self.srv.databases.get(name)
            # the catalog shows other databases' files only to those who may create databases
            rows = [[f["physical"]] for f in db.files] if db is not None and self.is_sysadmin() else []
        return ResultSet([("physical_name", NVARCHAR(260))], rows)

    def h_index_usage(self, v):
        if not self.is_sysadmin():
            raise SqlError(msg(300, "VIEW SERVER STATE", "server", "master"), msg(297))
        dbname, obj = str(v["database"]).lower(), str(v["object"])
        parts = [p.strip("[]").lower() for p in obj.split(".")]
        when = None
        with self.srv.lock:
            db = self.srv.databases.get(dbname)
            if db is not None and len(parts) == 3 and parts[0] == db.name.lower() and parts[1] == "dbo":
                for table, stamp in db.table_updates.items():
                    if table.lower() == parts[2]:
                        when = datetime.datetime.now() if stamp == "now" else datetime.datetime.fromisoformat(stamp)
        text = None if when is None else when.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (when.microsecond // 1000)
        return ResultSet([("", VARCHAR(23))], [[text]])

    def h_filelist(self, v):
        path = str(v["disk"])
        self.need_create_database("RESTORE FILELIST")
        _hp, header, _hb, _off, _clen = self.open_backup(path, "RESTORE FILELIST")
        rows = []
        for i, f in enumerate(header.get("files", [])):
            data = f["type"] != "L"
            uid = str(uuid.uuid5(uuid.NAMESPACE_URL, "%s/%s" % (header.get("database"), f["logical"])))
            rows.append([f["logical"], f["physical"], f["type"], "PRIMARY" if data else None, int(f["size"]),
                         35184372080640 if data else 2199023255552, i + 1, 0, 0, uid, 0, 0,
                         int(f["size"]) if data else 0, 512, 1 if data else 0, None, 0,
                         "00000000-0000-0000-0000-000000000000", 0, 1, None, None])
        return result_for(self.srv.version, FILELIST_COLUMNS, rows)

    def h_restore(self, v):
        name, path = str(v["database"]), str(v["disk"])
        moves = [(str(m["logical"]), str(m["physical"])) for m in v.get("moves", [])]
        verb = "RESTORE DATABASE"
        abnormal = msg(3013, verb)
        if not self.is_sysadmin():
            raise SqlError(msg(3110, name), abnormal)
        hp, header, hbytes, offset, clen = self.open_backup(path, verb)
        if v.get("checksum") and not backup_has_checksums(header):
            raise SqlError(msg(3187), abnormal)
        source_db = header.get("database", "")
        files = header.get("files", [])
        with self.srv.lock:
            existing = self.srv.databases.get(name.lower())
            if existing is not None and not v.get("replace"):
                if existing.name.lower() == source_db.lower():
                    raise SqlError(msg(3159, existing.name), abnormal)
                raise SqlError(msg(3154, existing.name), abnormal)
            if existing is not None:
                # the asking session may not be using it either: SQL Server points it to master
                if self.db.lower() == existing.name.lower():
                    raise SqlError(msg(3102, verb, existing.name), abnormal)
                live, remote = self.srv.sessions_in(existing, but=self)
                if live or remote:
                    raise SqlError(msg(3101), abnormal)
            logical = {f["logical"].lower(): f for f in files}
            targets = {}
            for lname, target in moves:
                if lname.lower() not in logical:
                    raise SqlError(msg(3234, lname, source_db), abnormal)
                targets[lname.lower()] = target
            used = {}
            for d in self.srv.databases.values():
                if d is existing:
                    continue  # REPLACE overwrites the files of the database it replaces
                for f in d.files:
                    hpath = self.srv.host_path(f["physical"])
                    if hpath:
                        used[hpath] = d.name
            problems, plan = [], []
            for f in files:
                target = targets.get(f["logical"].lower(), f["physical"])
                ht = self.srv.host_path(target)
                if ht is None or not os.path.isdir(os.path.dirname(ht)):
                    problems += [msg(5133, target, OS_ERRORS[3]), msg(3156, f["logical"], target)]
                elif self.srv.unwritable_folder(os.path.dirname(ht)) or os.path.isdir(ht):
                    problems += [msg(5133, target, OS_ERRORS[5]), msg(3156, f["logical"], target)]
                elif ht in used:
                    problems += [msg(1834, target, used[ht]), msg(3156, f["logical"], target)]
                elif os.path.exists(ht) and not v.get("replace"):
                    # a file that no database owns is overwritten only WITH REPLACE
                    problems.append(msg(3142, f["logical"], target))
                plan.append((f, target, ht))
            if problems:
                raise SqlError(*problems, msg(3119), abnormal)
            dbid = existing.id if existing else max(d.id for d in self.srv.databases.values()) + 1
            if existing:
                name = existing.name
            db = Database({"name": name, "database_id": dbid, "state": "RESTORING",
                           "tables": header.get("tables", {}),
                           "files": [dict(f, physical=target) for f, target, _ in plan],
                           "users": header.get("users", []),
                           "consistency_errors": header.get("consistency_errors", 0),
                           "user_access": header.get("user_access", "MULTI_USER")}, self.srv, dbid)
            db.created_files = [ht for _, _, ht in plan]
            if existing:
                # what backups of it are made of stays with the disk it lies on
                db.backup_template, db.filler_bytes = existing.backup_template, existing.filler_bytes
                db.created_files += [p for p in existing.created_files if p not in db.created_files]
            self.srv.databases[name.lower()] = db
        self.srv.save()
        start = time.monotonic()
        for f, target, ht in plan:
            try:
                with open(ht, "wb") as out:
                    out.write(("restored file %s of database %s\n" % (f["logical"], name)).encode("utf-8"))
            except OSError as e:
                raise SqlError(msg(5133, target, os_error_text(e)), msg(3156, f["logical"], target), msg(3119),
                               abnormal)
        damaged = self.verify_content(hp, header, hbytes, offset, clen, path, verb, v.get("checksum"))
        with self.srv.lock:
            if damaged:
                db.consistency_errors = max(1, db.consistency_errors)
            db.state = "ONLINE"
        self.srv.save()
        total = 0
        for f in files:
            n = pages(f["size"]) if f["type"] == "D" else 2
            total += n
            self.tok.info(msg(4035, n, name, f["logical"]), self.line)
        secs = max(time.monotonic() - start, 0.001)
        self.tok.info(msg(3014, verb, total, secs, os.path.getsize(hp) / 1048576 / secs), self.line)

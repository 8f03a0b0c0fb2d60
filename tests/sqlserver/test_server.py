"""The test SQL Server, driven through the real client stack (unixODBC +
FreeTDS) with the statements a backup program sends, and the shapes it
reads them by."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from tests.sqlserver import odbc
from tests.sqlserver import server as S
from tests.sqlserver.grammar import Param, parse_batch
from tests.sqlserver.harness import ServerStartError, TestServer
from tests.sqlserver.messages import SqlError
from tests.sqlserver.versions import DEFAULT_VERSION, Version

HERE = os.path.dirname(os.path.abspath(__file__))

SCRATCH = "GELITE_PRUEBA_COPIA"

# What these tests send, as a backup program words it (ODBC markers ? for
# parameters).  The server knows the shapes, not these texts: TestShapes
# sends other spellings of the same statements.
BACKUP = "BACKUP DATABASE ? TO DISK = ? WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, NAME = N'Arcadel (COPY_ONLY)'"
VERIFY = "RESTORE VERIFYONLY FROM DISK = ? WITH CHECKSUM"
FILELIST = "RESTORE FILELISTONLY FROM DISK = ?"
HEADER = "RESTORE HEADERONLY FROM DISK = ?"
RESTORE = "RESTORE DATABASE ? FROM DISK = ? WITH RECOVERY, CHECKSUM"
COUNT_DB = "SELECT COUNT(*) FROM sys.databases WHERE name = ?"
LIST_DBS = "SELECT name FROM sys.databases WHERE database_id > 4 AND state_desc = 'ONLINE' AND name <> ? ORDER BY name"
IS_SYSADMIN = "SELECT ISNULL(IS_SRVROLEMEMBER('sysadmin'),0)"
EDITION = "SELECT CAST(SERVERPROPERTY('Edition') AS nvarchar(128))"
ENGINE_EDITION = "SELECT CAST(SERVERPROPERTY('EngineEdition') AS int)"
SERVICE_ACCOUNT = "SELECT TOP 1 service_account FROM sys.dm_server_services WHERE servicename LIKE 'SQL Server (%'"
HISTORY = ("SELECT TOP 12 b.database_name, b.type, b.is_copy_only, CONVERT(varchar(16), b.backup_finish_date, 120), "
           "CAST(b.backup_size/1048576 AS int), m.physical_device_name\n\t\t\t"
           "FROM msdb.dbo.backupset b JOIN msdb.dbo.backupmediafamily m ON m.media_set_id = b.media_set_id "
           "ORDER BY b.backup_finish_date DESC")
SERVER_PRINCIPAL = "SELECT type, IS_SRVROLEMEMBER('sysadmin', name) FROM sys.server_principals WHERE name = ?"
SESSIONS = ("SELECT session_id, host_name, program_name FROM sys.dm_exec_sessions WHERE database_id = DB_ID(?) "
            "AND session_id <> @@SPID AND is_user_process = 1")
DEFAULT_PATHS = ("SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000)), "
                 "CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS nvarchar(4000))")
DATABASE_FILES = "SELECT name, type, physical_name FROM sys.master_files WHERE database_id = DB_ID(?) ORDER BY file_id"
REPLACE = "RESTORE DATABASE ? FROM DISK = ? WITH REPLACE, RECOVERY, CHECKSUM, MOVE ? TO ?, MOVE ? TO ?"


def login_sql(name, password):
    return ("IF SUSER_ID(N'{0}') IS NULL CREATE LOGIN [{0}] WITH PASSWORD = N'{1}', CHECK_POLICY = OFF, "
            "DEFAULT_DATABASE = [master] ELSE ALTER LOGIN [{0}] WITH PASSWORD = N'{1}'").format(name, password)


def user_sql(name, db):
    return ("USE [{1}]; IF USER_ID(N'{0}') IS NULL CREATE USER [{0}] FOR LOGIN [{0}]; "
            "ALTER ROLE db_backupoperator ADD MEMBER [{0}]; ALTER ROLE db_denydatawriter ADD MEMBER [{0}];"
            ).format(name, db)


def rights_sql(db):
    return ("USE [%s]; SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','BACKUP DATABASE'),0), "
            "ISNULL(IS_ROLEMEMBER('db_datawriter'),0), ISNULL(IS_ROLEMEMBER('db_owner'),0)" % db)


def count_rows_sql(db, table):
    return "SELECT COUNT_BIG(*) FROM [%s].dbo.[%s]" % (db, table)


def principals_sql(db):
    return "SELECT COUNT(*) FROM [%s].sys.database_principals WHERE name = ?" % db


def drop_user_sql(db, name):
    return "USE [%s]; DROP USER [%s];" % (db, name)


def drop_login_sql(name):
    return "USE [master]; DROP LOGIN [%s];" % name


def drop_database_sql(db):
    return "ALTER DATABASE [{0}] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; DROP DATABASE [{0}];".format(db)


def checkdb_sql(db):
    return "DBCC CHECKDB ([%s]) WITH NO_INFOMSGS" % db


def scenario(**extra):
    sc = {
        "host": "RECEPCION", "instance": "INFOMED",
        "logins": [
            {"name": "sa", "type": "S", "password": "Sa.2024", "sysadmin": True},
            {"name": "CLINICA\\recepcion", "type": "U", "sysadmin": True},
            {"name": "CLINICA\\Usuarios", "type": "G", "members": ["auxiliar"]},
            {"name": "copia_arcadel", "type": "S", "password": "Copia1234"},
            {"name": "lector", "type": "S", "password": "Lector1"},
            {"name": "dueno", "type": "S", "password": "Dueno1"},
            {"name": "negado", "type": "S", "password": "Negado1"},
            {"name": "escritor", "type": "S", "password": "Escritor1"},
            {"name": "concedido", "type": "S", "password": "Concedido1"},
            {"name": "gesden", "type": "S", "password": "gesden", "disabled": True},
        ],
        "databases": [
            {"name": "GELITE", "database_id": 5, "tables": {"Pacientes": 1520, "DCitas": 48211},
             "files": [{"logical": "GELITE", "physical": "C:\\INFOMED\\DATA\\GELITE.mdf", "type": "D",
                        "size": 268435456},
                       {"logical": "GELITE_log", "physical": "C:\\INFOMED\\DATA\\GELITE_log.ldf", "type": "L",
                        "size": 67108864}],
             "users": [
                 {"name": "copia_arcadel", "roles": ["db_backupoperator", "db_denydatawriter"]},
                 {"name": "lector", "roles": ["db_datareader"]},
                 {"name": "dueno", "roles": ["db_owner"]},
                 {"name": "negado", "roles": ["db_backupoperator", "db_datareader"],
                  "permissions": [{"state": "DENY", "permission": "BACKUP DATABASE"},
                                  {"state": "DENY", "permission": "SELECT", "object": "Pacientes"}]},
                 {"name": "escritor", "roles": ["db_datawriter"]},
                 {"name": "concedido", "permissions": [{"state": "GRANT", "permission": "BACKUP DATABASE"}]},
                 {"name": "CLINICA\\Usuarios", "roles": ["db_datareader"]},
             ]},
            {"name": "GDOC", "database_id": 6, "tables": {"Documentos": 31}},
            {"name": "ARCHIVO", "database_id": 7, "state": "OFFLINE"},
            {"name": "Gesden Antigua", "database_id": 8},
            {"name": "RESTAURANDO", "database_id": 9, "state": "RESTORING"},
        ],
    }
    sc.update(extra)
    return sc


def natives(fn):
    """Native error numbers of the diagnostics fn raises ([] when it succeeds)."""
    try:
        fn()
    except odbc.OdbcError as e:
        return e.natives
    return []


class Base(unittest.TestCase):
    scenario_extra = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="sqlserver-test-")
        # "../locked" lies beside the state folder; the service account may not write there
        extra = dict({"unwritable_folders": ["../locked"]}, **cls.scenario_extra)
        cls.srv = TestServer(scenario(**extra), state_dir=os.path.join(cls.tmp.name, "state"))
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        errors = cls.srv.stderr()
        cls.srv.stop()
        cls.tmp.cleanup()
        if "Traceback" in errors:
            raise AssertionError("the test server failed internally:\n" + errors)

    def connect(self, user="sa", password="Sa.2024", database="master"):
        c = odbc.Connection(self.srv.conn_string(user, password, database))
        self.addCleanup(c.close)
        return c

    def stage(self, name):
        d = os.path.join(self.tmp.name, "stage")
        os.makedirs(d, exist_ok=True)
        return os.path.join(d, name)


class TestLogin(Base):
    def test_login_outcomes(self):
        # (login, password, database, natives expected in the connect diagnostics)
        cases = [
            ("sa", "Sa.2024", "master", []),
            ("SA", "Sa.2024", "GELITE", []),                 # login names ignore case
            ("sa", "sa.2024", "master", [18456]),            # passwords do not
            ("nadie", "", "master", [18456]),
            ("gesden", "gesden", "master", [18470]),
            ("sa", "Sa.2024", "NOEXISTE", [18456, 4060]),
            ("sa", "Sa.2024", "ARCHIVO", [18456, 4060]),     # offline
            ("lector", "Lector1", "GDOC", [18456, 4060]),    # no user there
            ("recepcion", "", "master", []),                 # Windows login, empty password
            ("RECEPCION", "", "GDOC", []),
            ("CLINICA\\recepcion", "", "master", [18452]),   # FreeTDS tries NTLM for DOMAIN\\user
            ("recepcion", "x", "master", [18456]),           # a Windows login takes no password
            ("auxiliar", "", "GELITE", []),                  # through the Windows group
            ("auxiliar", "", "GDOC", [18456, 4060]),
        ]
        for user, password, database, expected in cases:
            with self.subTest(user=user, database=database):
                got = natives(lambda: self.connect(user, password, database))
                self.assertEqual([n for n in got if n], expected)

    def test_login_failure_is_a_server_message(self):
        with self.assertRaises(odbc.OdbcError) as cm:
            self.connect("sa", "mal")
        first = cm.exception.diags[0]
        self.assertEqual((first.sqlstate, first.native), ("42000", 18456))
        self.assertEqual(first.message, "[FreeTDS][SQL Server]Login failed for user 'sa'.")
        self.assertEqual(cm.exception.diags[-1].sqlstate, "08001")

    def test_login_is_recorded_with_application_name(self):
        self.connect("copia_arcadel", "Copia1234")
        logins = [r for r in self.srv.statements("login") if r["user"] == "copia_arcadel"]
        self.assertEqual(logins[-1]["app"], "Arcadel 0.3.1")
        self.assertEqual(logins[-1]["tds_version"], "74000004")


class TestStatements(Base):
    def test_ping_and_sysadmin_query(self):
        self.assertEqual(self.connect().execute("SELECT 1").rows, [[1]])
        for user, password, expected in [("sa", "Sa.2024", 1), ("recepcion", "", 1), ("lector", "Lector1", 0),
                                         ("auxiliar", "", 0)]:
            with self.subTest(user=user):
                self.assertEqual(self.connect(user, password).execute(IS_SYSADMIN).rows, [[expected]])

    def test_parameterised_database_list(self):
        c = self.connect()
        expected = [["GDOC"], ["GELITE"], ["Gesden Antigua"]]  # online user databases, by name
        self.assertEqual(c.execute(LIST_DBS, ["GELITE_PRUEBA_COPIA"]).rows, expected)
        self.assertEqual(c.execute(LIST_DBS, ["gdoc"], prepare=True).rows, [["GELITE"], ["Gesden Antigua"]])
        self.assertEqual(c.execute(LIST_DBS, [("varchar", "GELITE")]).columns, ["name"])
        literal = LIST_DBS.replace("?", "N'GDOC'")
        self.assertEqual(c.execute(literal).rows, [["GELITE"], ["Gesden Antigua"]])
        rpc = [r for r in self.srv.statements() if r.get("handler") == "user_databases" and r["rpc"]]
        self.assertEqual({r["rpc"] for r in rpc}, {"sp_executesql", "sp_prepexec"})
        self.assertIn("name <> @P1 ORDER BY name", rpc[0]["text"])

    def test_parameter_types_arrive_decoded(self):
        c = self.connect()
        for value, expected in [(5, 5), (-7, -7), (("bigint", 2 ** 40), 2 ** 40), (("bigint", -3), -3),
                                ("Ñandú €", "Ñandú €"), (("varchar", "Ñandú €"), "Ñandú €"), (None, None)]:
            with self.subTest(value=value):
                self.assertEqual(c.execute(COUNT_DB, [value]).rows, [[0]])
                self.assertEqual(self.srv.statements()[-1]["params"], {"@p1": expected})

    def test_reads_of_instance_facts(self):
        c = self.connect()
        self.assertEqual(c.execute(EDITION).rows, [["Express Edition (64-bit)"]])
        self.assertEqual(c.execute(ENGINE_EDITION).rows, [[4]])
        # Any login may read it: the backup login asks after each run.
        self.assertEqual(self.connect("copia_arcadel", "Copia1234").execute(ENGINE_EDITION).rows,
                         [[4]])
        self.assertEqual(c.execute(SERVICE_ACCOUNT).rows, [["NT Service\\MSSQL$INFOMED"]])
        self.assertEqual(c.execute("SELECT COUNT(*) FROM sys.databases WHERE name = 'GELITE'").rows, [[1]])
        self.assertEqual(c.execute(COUNT_DB, [SCRATCH]).rows, [[0]])
        self.assertEqual(c.execute(COUNT_DB, ["restaurando"]).rows, [[1]])
        self.assertEqual(natives(lambda: self.connect("lector", "Lector1").execute(
            SERVICE_ACCOUNT)), [297, 300])

    def test_statements_of_no_known_shape_are_syntax_errors(self):
        c = self.connect()
        uses_before = len([r for r in self.srv.statements() if r.get("handler") == "use"])
        # (batch, the token the error names)
        for sql, near in [("SELECT 2", "2"), ("DROP TABLE Pacientes", "TABLE"),
                          ("SELECT COUNT_BIG(*) FROM GELITE.sys.Pacientes", "sys"),
                          ("BACKUP DATABASE [GELITE] TO DISK = N'x.bak' WITH COPY_ONLY, COMPRESSION", "COMPRESSION"),
                          ("USE [GELITE]; DELETE FROM Pacientes", "DELETE")]:
            with self.subTest(sql=sql):
                with self.assertRaises(odbc.OdbcError) as cm:
                    c.execute(sql)
                d = cm.exception.diags[0]
                self.assertEqual((d.sqlstate, d.native, d.msgstate), ("42000", 102, 15))
                self.assertEqual(d.message, "[FreeTDS][SQL Server]Incorrect syntax near '%s'." % near)
        # the batch with a syntax error ran nothing, not even its USE
        self.assertEqual(len([r for r in self.srv.statements() if r.get("handler") == "use"]), uses_before)
        self.assertEqual(natives(lambda: c.execute("SELECT COUNT(*) FROM sys.databases WHERE name = @p1")), [137])
        self.assertEqual(natives(lambda: c.execute("SELECT 1; SELECT 'sin cerrar")), [105])

    def test_batch_stops_at_first_error(self):
        c = self.connect()
        with self.assertRaises(odbc.OdbcError) as cm:
            c.execute(drop_user_sql("GDOC", "nadie"))
        # the USE ran (its message came first), the DROP USER failed
        self.assertEqual(cm.exception.natives, [15151])
        self.assertEqual([m.native for m in cm.exception.results.messages], [5701])
        self.assertEqual(natives(lambda: c.execute(rights_sql("NOEXISTE"))), [911])
        self.assertEqual(self.srv.statements()[-1]["text"], "USE [NOEXISTE]")  # the SELECT never ran
        for db, number in [("ARCHIVO", 942), ("RESTAURANDO", 927)]:
            self.assertEqual(natives(lambda: c.execute(rights_sql(db))), [number])
        self.assertEqual(natives(lambda: self.connect("lector", "Lector1").execute(rights_sql("GDOC"))), [916])

    def test_msdb_history(self):
        rows = self.connect().execute(HISTORY).sets[0]
        self.assertEqual(rows[0], ["database_name", "type", "is_copy_only", "", "", "physical_device_name"])
        self.assertEqual(natives(lambda: self.connect("lector", "Lector1").execute(HISTORY)),
                         [229])


class TestHistoryRows(Base):
    """Scripted msdb rows: more than the query's 12, NULL columns, and a NULL edition."""
    scenario_extra = {
        "edition": None,
        "backup_history": [
            {"database_name": "GELITE", "type": "D", "backup_finish_date": "2025-01-%02d 23:00:59" % day,
             "backup_size": day * 1048576 + 1048575, "physical_device_name": "C:\\B\\%d.bak" % day}
            for day in range(1, 14)] + [
            {"database_name": None, "type": None, "is_copy_only": None, "backup_finish_date": None,
             "backup_size": None, "physical_device_name": None},
            {"database_name": "GDOC", "type": "L", "is_copy_only": True, "backup_finish_date": "2025-02-01 08:15:00",
             "backup_size": 5, "physical_device_name": None},
        ],
    }

    def test_newest_twelve_with_nulls(self):
        c = self.connect()
        self.assertEqual(c.execute(EDITION).rows, [[None]])
        self.assertEqual(c.execute(ENGINE_EDITION).rows, [[None]])
        rows = c.execute(HISTORY).rows
        self.assertEqual(len(rows), 12)
        self.assertEqual(rows[0], ["GDOC", "L", 1, "2025-02-01 08:15", 0, None])
        self.assertEqual(rows[1], ["GELITE", "D", 0, "2025-01-13 23:00", 13, "C:\\B\\13.bak"])
        self.assertEqual(rows[-1][3], "2025-01-03 23:00")  # the NULL date sorts after all of them


class TestRights(Base):
    def test_rights_check_and_backup_permission(self):
        # (login, password, [may back up, is data writer, is owner], BACKUP natives).  The server
        # sends 262 then 3013; FreeTDS lists diagnostics by descending class (3013 is 16, 262 is 14).
        cases = [
            ("copia_arcadel", "Copia1234", [1, 0, 0], []),
            ("dueno", "Dueno1", [1, 0, 1], []),
            ("concedido", "Concedido1", [1, 0, 0], []),
            ("lector", "Lector1", [0, 0, 0], [3013, 262]),
            ("negado", "Negado1", [0, 0, 0], [3013, 262]),    # DENY beats the role
            ("escritor", "Escritor1", [0, 1, 0], [3013, 262]),
            ("sa", "Sa.2024", [1, 0, 1], []),
        ]
        for user, password, rights, backup in cases:
            with self.subTest(user=user):
                c = self.connect(user, password)
                self.assertEqual(c.execute(rights_sql("GELITE")).rows, [rights])
                got = natives(lambda: c.execute(BACKUP, ["GELITE", self.stage(user + ".bak")]))
                self.assertEqual(got, backup)
                self.assertEqual(os.path.exists(self.stage(user + ".bak")), not backup)
        with self.assertRaises(odbc.OdbcError) as cm:
            self.connect("lector", "Lector1").execute(BACKUP, ["GELITE", self.stage("x.bak")])
        self.assertEqual([d.message for d in cm.exception.diags], [
            "[FreeTDS][SQL Server]BACKUP DATABASE is terminating abnormally.",
            "[FreeTDS][SQL Server]BACKUP DATABASE permission denied in database 'GELITE'."])

    def test_select_permission(self):
        count = count_rows_sql("GELITE", "Pacientes")
        for user, password, expected in [("sa", "Sa.2024", []), ("lector", "Lector1", []),
                                         ("auxiliar", "", []), ("copia_arcadel", "Copia1234", [229]),
                                         ("negado", "Negado1", [229])]:
            with self.subTest(user=user):
                self.assertEqual(natives(lambda: self.connect(user, password).execute(count)), expected)
        self.assertEqual(self.connect("lector", "Lector1").execute(count).rows, [[1520]])
        with self.assertRaises(odbc.OdbcError) as cm:
            self.connect("negado", "Negado1").execute(count)
        self.assertEqual(cm.exception.diags[0].message, "[FreeTDS][SQL Server]The SELECT permission was denied on "
                                                        "the object 'Pacientes', database 'GELITE', schema 'dbo'.")
        self.assertEqual(natives(lambda: self.connect().execute(count_rows_sql("GELITE", "NoHay"))), [208])

    def test_login_and_user_statements_need_an_administrator(self):
        c = self.connect("dueno", "Dueno1")
        new_login = login_sql("copia_nueva", "Abc123")
        self.assertEqual(natives(lambda: c.execute(new_login)), [15247])
        self.assertEqual(natives(lambda: c.execute(login_sql("dueno", "Otra1"))), [15151])
        self.assertEqual(natives(lambda: c.execute(drop_login_sql("lector"))), [15151])
        lector = self.connect("lector", "Lector1")
        # a new user is refused; for an existing one, the role change is
        self.assertEqual(natives(lambda: lector.execute(user_sql("gesden", "GELITE"))), [15247])
        self.assertEqual(natives(lambda: lector.execute(user_sql("escritor", "GELITE"))), [15151])
        with self.assertRaises(odbc.OdbcError) as cm:
            c.execute(new_login)
        self.assertEqual(cm.exception.diags[0].message,
                         "[FreeTDS][SQL Server]User does not have permission to perform this action.")


class TestSetupAndUninstall(Base):
    def test_backup_login_lifecycle(self):
        admin = self.connect("recepcion", "")
        admin.execute(login_sql("copia_nueva", "Primera123"))
        for db in ["GELITE", "GDOC"]:
            r = admin.execute(user_sql("copia_nueva", db))
            self.assertEqual([m.native for m in r.messages], [5701])
        # run twice: the second run alters the password and changes nothing else
        admin.execute(login_sql("copia_nueva", "Segunda456"))
        admin.execute(user_sql("copia_nueva", "GELITE"))
        self.assertEqual(natives(lambda: self.connect("copia_nueva", "Primera123")), [18456, 0])
        login = self.connect("copia_nueva", "Segunda456")
        self.assertEqual(login.execute(IS_SYSADMIN).rows, [[0]])
        for db in ["GELITE", "GDOC"]:
            self.assertEqual(login.execute(rights_sql(db)).rows, [[1, 0, 0]])
        state = self.srv.state()
        gelite = [d for d in state["databases"] if d["name"] == "GELITE"][0]
        user = [u for u in gelite["users"] if u["name"] == "copia_nueva"][0]
        self.assertEqual(user["roles"], ["db_backupoperator", "db_denydatawriter"])

        # uninstall: users, then the login, which is refused while it is connected
        server_principal = SERVER_PRINCIPAL
        for db in ["GELITE", "GDOC"]:
            self.assertEqual(admin.execute(principals_sql(db), ["copia_nueva"]).rows, [[1]])
            admin.execute(drop_user_sql(db, "copia_nueva"))
            self.assertEqual(admin.execute(principals_sql(db), ["copia_nueva"]).rows, [[0]])
        self.assertEqual(admin.execute(server_principal, ["copia_nueva"]).rows, [["S", 0]])
        self.assertEqual(admin.execute(server_principal, ["CLINICA\\recepcion"]).rows, [["U", 1]])
        drop = drop_login_sql("copia_nueva")
        self.assertEqual(natives(lambda: admin.execute(drop)), [15434])
        login.close()
        admin.execute(drop)
        self.assertEqual(admin.execute(server_principal, ["copia_nueva"]).rows, [])
        self.assertEqual(natives(lambda: self.connect("copia_nueva", "Segunda456")), [18456, 0])


def remap_sql(name, db):
    """The user of a login in db, created when missing and mapped to the login
    (again) when it was restored from another server."""
    return ("USE [{1}]; IF USER_ID(N'{0}') IS NULL CREATE USER [{0}] FOR LOGIN [{0}]; "
            "ALTER USER [{0}] WITH LOGIN = [{0}]; ALTER ROLE db_backupoperator ADD MEMBER [{0}]; "
            "ALTER ROLE db_denydatawriter ADD MEMBER [{0}]; USE [master]").format(name, db)


def state_user(srv, db, name):
    [d] = [d for d in srv.state()["databases"] if d["name"] == db]
    [u] = [u for u in d["users"] if u["name"] == name]
    return u


def state_login(srv, name):
    [l] = [l for l in srv.state()["logins"] if l["name"] == name]
    return l


OTHER_SID = "0x0A0B0C0D0E0F10111213141516171819"


class TestLoginsBySid(Base):
    """A database user belongs to the login with its SID, not to the login of its name."""

    def restore_here(self, srv, db, bak, replace=False):
        admin = odbc.Connection(srv.conn_string("sa", "Sa.2024"))
        self.addCleanup(admin.close)
        targets = [self.stage("%s-%d_0.mdf" % (db, srv.port)), self.stage("%s-%d_1.ldf" % (db, srv.port))]
        sql = REPLACE if replace else RESTORE + ", MOVE ? TO ?, MOVE ? TO ?"
        admin.execute(sql, [db, bak, "GELITE", targets[0], "GELITE_log", targets[1]])
        return admin

    def test_restore_onto_a_server_whose_login_has_another_sid(self):
        bak = self.stage("GELITE-sid.bak")
        self.connect().execute(BACKUP, ["GELITE", bak])
        mine = state_login(self.srv, "copia_arcadel")["sid"]
        self.assertEqual(state_user(self.srv, "GELITE", "copia_arcadel")["sid"], mine)

        # the same server: the restored users are still those of its logins, with or without REPLACE
        self.restore_here(self.srv, SCRATCH, bak)
        self.restore_here(self.srv, SCRATCH, bak, replace=True)
        self.assertEqual(self.connect("copia_arcadel", "Copia1234").execute(rights_sql(SCRATCH)).rows, [[1, 0, 0]])
        self.assertEqual(self.connect("auxiliar", "").execute(count_rows_sql(SCRATCH, "Pacientes")).rows, [[1520]])

        # another server: same-named logins of other SIDs, and a scenario user orphaned from the start
        logins = [dict(l) for l in scenario()["logins"]]
        for l in logins:
            if l["name"] in ("copia_arcadel", "CLINICA\\Usuarios"):
                l["sid"] = OTHER_SID if l["type"] == "S" else "0x01050000000000051500000001020304"
        other_sc = scenario(logins=logins, databases=[
            {"name": "GDOC", "users": [{"name": "lector", "sid": "0xDEADBEEF"},
                                       {"name": "dueno", "roles": ["db_owner"]}]}])
        other = TestServer(other_sc, state_dir=os.path.join(self.tmp.name, "other"))
        other.start()
        self.addCleanup(other.stop)
        admin = self.restore_here(other, "GELITE", bak)
        self.assertEqual(state_user(other, "GELITE", "copia_arcadel")["sid"], mine)
        self.assertEqual(state_login(other, "copia_arcadel")["sid"], OTHER_SID)

        def login(user, password, database="master"):
            c = odbc.Connection(other.conn_string(user, password, database))
            self.addCleanup(c.close)
            return c
        copia = login("copia_arcadel", "Copia1234")
        # (what the orphaned login tries, natives)
        for what, fn, expected in [
                ("rights", lambda: copia.execute(rights_sql("GELITE")), [916]),
                ("backup", lambda: copia.execute(BACKUP, ["GELITE", self.stage("huerfano.bak")]), [3013, 916]),
                ("login into it", lambda: login("copia_arcadel", "Copia1234", "GELITE"), [18456, 4060, 0]),
                ("through its group", lambda: login("auxiliar", "").execute(count_rows_sql("GELITE", "Pacientes")),
                 [916]),
                ("scenario sid", lambda: login("lector", "Lector1").execute(rights_sql("GDOC")), [916]),
                ("other users keep theirs", lambda: login("dueno", "Dueno1").execute(rights_sql("GDOC")), [])]:
            with self.subTest(what=what):
                self.assertEqual(natives(fn), expected)
        # USER_ID still finds the user by name: the CREATE USER is skipped, the login stays out
        self.assertEqual(admin.execute(principals_sql("GELITE"), ["copia_arcadel"]).rows, [[1]])
        admin.execute(user_sql("copia_arcadel", "GELITE"))
        self.assertEqual(state_user(other, "GELITE", "copia_arcadel")["sid"], mine)
        self.assertEqual(natives(lambda: copia.execute(rights_sql("GELITE"))), [916])

        # mapped again: the login has its user, roles and rights back
        r = admin.execute(remap_sql("copia_arcadel", "GELITE"))
        self.assertEqual([m.native for m in r.messages], [5701, 5701])
        self.assertEqual(state_user(other, "GELITE", "copia_arcadel")["sid"], OTHER_SID)
        self.assertEqual(copia.execute(rights_sql("GELITE")).rows, [[1, 0, 0]])
        self.assertEqual([m.native for m in copia.execute(BACKUP, ["GELITE", self.stage("otra.bak")]).messages],
                         [4035, 4035, 3014])
        # a second run changes nothing
        admin.execute(remap_sql("copia_arcadel", "GELITE"))
        self.assertEqual(state_user(other, "GELITE", "copia_arcadel")["roles"], ["db_backupoperator",
                                                                                 "db_denydatawriter"])

    def test_alter_user_refusals(self):
        lector_sid = state_login(self.srv, "lector")["sid"]
        alter = "USE [%s]; ALTER USER [%s] WITH LOGIN = [%s]"
        # (connecting login, database, user, login mapped to, natives)
        cases = [
            ("lector", "GELITE", "lector", "lector", [15151]),           # neither sysadmin nor db_owner
            ("sa", "GELITE", "nadie", "lector", [15151]),                # no such user
            ("sa", "GELITE", "lector", "nadie", [15007]),                # no such SQL login
            ("sa", "GELITE", "lector", "CLINICA\\nadie", [15401]),       # no such Windows login
            ("sa", "GELITE", "lector", "dueno", [15063]),                # dueno has its own user there
            ("sa", "GELITE", "lector", "CLINICA\\Usuarios", [15063]),
            ("dueno", "GELITE", "lector", "lector", []),                 # the same login again
            ("sa", "GELITE", "copia_arcadel", "copia_arcadel", []),
        ]
        for user, db, target, login, expected in cases:
            with self.subTest(user=user, target=target, login=login):
                c = self.connect(user, {"sa": "Sa.2024", "lector": "Lector1", "dueno": "Dueno1"}[user])
                self.assertEqual(natives(lambda: c.execute(alter % (db, target, login))), expected)
                self.assertEqual(state_user(self.srv, "GELITE", "lector")["sid"], lector_sid)
        with self.assertRaises(odbc.OdbcError) as cm:
            self.connect().execute(alter % ("GELITE", "lector", "CLINICA\\nadie"))
        self.assertEqual(cm.exception.diags[0].message, "[FreeTDS][SQL Server]Windows NT user or group "
                                                        "'CLINICA\\nadie' not found. Check the name again.")
        with self.assertRaises(odbc.OdbcError) as cm:
            self.connect().execute(alter % ("GELITE", "lector", "nadie"))
        self.assertEqual(cm.exception.diags[0].message,
                         "[FreeTDS][SQL Server]'nadie' is not a valid login or you do not have permission.")
        self.assertEqual(self.connect("lector", "Lector1").execute(count_rows_sql("GELITE", "Pacientes")).rows,
                         [[1520]])


class TestNewLoginSid(Base):
    def test_a_created_login_gets_a_new_sid(self):
        admin = self.connect()
        old = state_login(self.srv, "copia_arcadel")["sid"]
        sids = [old]
        for _ in range(2):  # dropped and created again: another SID each time
            admin.execute(drop_login_sql("copia_arcadel"))
            admin.execute(login_sql("copia_arcadel", "Nueva123"))
            sids.append(state_login(self.srv, "copia_arcadel")["sid"])
        self.assertEqual(len(set(sids)), 3)
        self.assertRegex(sids[-1], "^0x[0-9A-F]{32}$")
        # it no longer owns the user of the old one, and that user does not count as its own
        copia = self.connect("copia_arcadel", "Nueva123")
        self.assertEqual(natives(lambda: copia.execute(rights_sql("GELITE"))), [916])
        other_name = ("USE [GELITE]; IF USER_ID(N'copia_otra') IS NULL CREATE USER [copia_otra] "
                      "FOR LOGIN [copia_arcadel]")
        admin.execute(other_name)
        self.assertEqual(state_user(self.srv, "GELITE", "copia_otra")["sid"], sids[-1])
        self.assertEqual(copia.execute(rights_sql("GELITE")).rows, [[0, 0, 0]])
        admin.execute(drop_user_sql("GELITE", "copia_otra"))
        admin.execute(remap_sql("copia_arcadel", "GELITE"))
        self.assertEqual(natives(lambda: admin.execute(other_name.replace("copia_otra", "copia_tercera"))), [15063])
        self.assertEqual(copia.execute(rights_sql("GELITE")).rows, [[1, 0, 0]])
        copia.close()

        # the SIDs survive a restart from the saved state
        self.srv.stop()
        self.srv.keep_state = True
        self.srv.start()
        self.assertEqual(state_login(self.srv, "copia_arcadel")["sid"], sids[-1])
        self.assertEqual(self.connect("copia_arcadel", "Nueva123").execute(rights_sql("GELITE")).rows, [[1, 0, 0]])


class TestBackupRestore(Base):
    def corrupt(self, path, offset_from_end):
        with open(path, "r+b") as f:
            f.seek(-offset_from_end, os.SEEK_END)
            b = f.read(1)
            f.seek(-offset_from_end, os.SEEK_END)
            f.write(bytes([b[0] ^ 0xFF]))

    def test_backup_restore_round_trip(self):
        bak = self.stage("GELITE-rt.bak")
        r = self.connect("copia_arcadel", "Copia1234").execute(BACKUP, ["GELITE", bak])
        self.assertEqual([m.native for m in r.messages], [4035, 4035, 3014])
        self.assertGreater(os.path.getsize(bak), 65536)
        admin = self.connect("recepcion", "")
        self.assertEqual([m.native for m in admin.execute(VERIFY, [bak]).messages], [3262])

        files = admin.execute(FILELIST, [bak])
        names, rows = files.sets[0]
        self.assertEqual(names[:6], ["LogicalName", "PhysicalName", "Type", "FileGroupName", "Size", "MaxSize"])
        self.assertEqual([row[:5] for row in rows], [
            ["GELITE", "C:\\INFOMED\\DATA\\GELITE.mdf", "D", "PRIMARY", 268435456],
            ["GELITE_log", "C:\\INFOMED\\DATA\\GELITE_log.ldf", "L", None, 67108864]])

        targets = [self.stage("%s_0.mdf" % SCRATCH), self.stage("%s_1.ldf" % SCRATCH)]
        sql = RESTORE + ", MOVE ? TO ?, MOVE ? TO ?"
        r = admin.execute(sql, [SCRATCH, bak, "GELITE", targets[0], "GELITE_log", targets[1]])
        self.assertEqual([m.native for m in r.messages], [4035, 4035, 3014])
        self.assertTrue(all(os.path.exists(t) for t in targets))
        self.assertEqual(admin.execute(COUNT_DB, [SCRATCH]).rows, [[1]])
        for table, rows in [("Pacientes", 1520), ("DCitas", 48211)]:
            count = count_rows_sql(SCRATCH, table)
            self.assertEqual(admin.execute(count).rows, [[rows]])
        self.assertEqual(natives(lambda: admin.execute(sql, [SCRATCH, bak, "GELITE", targets[0], "GELITE_log",
                                                             targets[1]])), [3154, 3013])
        admin.execute(drop_database_sql(SCRATCH))
        self.assertEqual(admin.execute(COUNT_DB, [SCRATCH]).rows, [[0]])
        self.assertFalse(any(os.path.exists(t) for t in targets))

        history = admin.execute(HISTORY).rows
        self.assertEqual(history[0][:3], ["GELITE", "D", 1])
        self.assertEqual(history[0][5], bak)

    def test_damaged_and_truncated_backups_are_refused(self):
        bak = self.stage("GDOC-damaged.bak")
        admin = self.connect()
        admin.execute(BACKUP, ["GDOC", bak])
        self.corrupt(bak, 5000)  # in the content
        with self.assertRaises(odbc.OdbcError) as cm:
            admin.execute(VERIFY, [bak])
        self.assertEqual([d.message for d in cm.exception.diags], [
            "[FreeTDS][SQL Server]The media family on device '%s' is incorrectly formed. SQL Server cannot "
            "process this media family." % bak,
            "[FreeTDS][SQL Server]VERIFY DATABASE is terminating abnormally."])
        target = [self.stage("d0.mdf"), self.stage("d1.ldf")]
        restore = RESTORE + ", MOVE ? TO ?, MOVE ? TO ?"
        params = [SCRATCH, bak, "GDOC", target[0], "GDOC_log", target[1]]
        self.assertEqual(natives(lambda: admin.execute(restore, params)), [3241, 3013])
        # the failed restore leaves the database restoring; dropping it still works
        self.assertEqual(admin.execute(COUNT_DB, [SCRATCH]).rows, [[1]])
        self.assertEqual(natives(lambda: admin.execute(drop_database_sql(SCRATCH))),
                         [5052, 5069])
        self.assertEqual(admin.execute(COUNT_DB, [SCRATCH]).rows, [[0]])
        with open(bak, "r+b") as f:
            f.truncate(os.path.getsize(bak) - 100)
        for sql, verb in [(FILELIST, "RESTORE FILELIST"), (VERIFY, "VERIFY DATABASE")]:
            with self.assertRaises(odbc.OdbcError) as cm:
                admin.execute(sql, [bak])
            self.assertEqual(cm.exception.natives, [3241, 3013])
            self.assertEqual(cm.exception.diags[1].message,
                             "[FreeTDS][SQL Server]%s is terminating abnormally." % verb)
        self.assertEqual(natives(lambda: admin.execute(VERIFY, [self.stage("no-such.bak")])), [3201, 3013])

    def test_existing_files_are_overwritten_only_with_replace(self):
        bak = self.stage("GELITE-files.bak")
        admin = self.connect()
        admin.execute(BACKUP, ["GELITE", bak])
        # the live database's files lie in a folder of drive C:, which the state folder holds
        self.assertTrue(os.path.isdir(self.srv.path("drives", "C", "INFOMED", "DATA")))
        stray, free = self.stage("suelto.mdf"), self.stage("libre.ldf")
        with open(stray, "w") as f:
            f.write("left by someone\n")
        moves = RESTORE + ", MOVE ? TO ?, MOVE ? TO ?"
        params = [SCRATCH, bak, "GELITE", stray, "GELITE_log", free]
        with self.assertRaises(odbc.OdbcError) as cm:
            admin.execute(moves, params)
        self.assertEqual([(d.native, d.message) for d in cm.exception.diags], [
            (3142, '[FreeTDS][SQL Server]File "GELITE" cannot be restored over the existing "%s". Reissue the RESTORE '
                   'statement using WITH REPLACE to overwrite pre-existing files, or WITH MOVE to identify an '
                   'alternate location.' % stray),
            (3119, "[FreeTDS][SQL Server]Problems were identified while planning for the RESTORE statement. "
                   "Previous messages provide details."),
            (3013, "[FreeTDS][SQL Server]RESTORE DATABASE is terminating abnormally.")])
        self.assertEqual(admin.execute(COUNT_DB, [SCRATCH]).rows, [[0]])
        self.assertFalse(os.path.exists(free))
        admin.execute(moves.replace("WITH", "WITH REPLACE,"), params)
        with open(stray) as f:
            self.assertNotIn("left by someone", f.read())
        admin.execute(drop_database_sql(SCRATCH))

    def test_backup_device_errors(self):
        c = self.connect("copia_arcadel", "Copia1234")
        locked = os.path.join(self.tmp.name, "locked")
        os.makedirs(locked, exist_ok=True)
        cases = [
            (os.path.join(self.tmp.name, "missing", "GELITE.bak"), "3(The system cannot find the path specified.)"),
            # long enough for the request and the answer to span several packets
            ("Q:\\" + "carpeta\\" * 400 + "GELITE.bak", "3(The system cannot find the path specified.)"),
            ("Q:\\copias\\GELITE.bak", "3(The system cannot find the path specified.)"),
            (os.path.join(locked, "GELITE.bak"), "5(Access is denied.)"),
        ]
        for path, os_error in cases:
            with self.subTest(path=path):
                with self.assertRaises(odbc.OdbcError) as cm:
                    c.execute(BACKUP, ["GELITE", path])
                self.assertEqual([d.message for d in cm.exception.diags], [
                    "[FreeTDS][SQL Server]Cannot open backup device '%s'. Operating system error %s." % (
                        path, os_error),
                    "[FreeTDS][SQL Server]BACKUP DATABASE is terminating abnormally."])
                self.assertFalse(os.path.exists(path))
        for db, first in [("NOEXISTE", [911, 3013]), ("ARCHIVO", [3013, 942]), ("GDOC", [3013, 916])]:
            self.assertEqual(natives(lambda: c.execute(BACKUP, [db, self.stage("x.bak")])), first)

    def test_restore_planning_errors(self):
        bak = self.stage("GELITE-plan.bak")
        admin = self.connect()
        admin.execute(BACKUP, ["GELITE", bak])
        only_data = RESTORE + ", MOVE ? TO ?"
        # no MOVE for the log: its original place is the live GELITE's log file
        self.assertEqual(natives(lambda: admin.execute(only_data, [SCRATCH, bak, "GELITE", self.stage("p.mdf")])),
                         [1834, 3156, 3119, 3013])
        both = only_data + ", MOVE ? TO ?"
        missing = os.path.join(self.tmp.name, "no-such-folder", "p.ldf")
        self.assertEqual(natives(lambda: admin.execute(both, [SCRATCH, bak, "GELITE", self.stage("p.mdf"),
                                                              "GELITE_log", missing])), [5133, 3156, 3119, 3013])
        self.assertEqual(natives(lambda: admin.execute(only_data, [SCRATCH, bak, "OTRO", self.stage("p.mdf")])),
                         [3234, 3013])
        self.assertEqual(natives(lambda: self.connect("dueno", "Dueno1").execute(
            only_data, [SCRATCH, bak, "GELITE", self.stage("p.mdf")])), [3013, 3110])
        self.assertEqual(natives(lambda: self.connect("dueno", "Dueno1").execute(VERIFY, [bak])), [3013, 262])
        self.assertEqual(self.connect().execute(COUNT_DB, [SCRATCH]).rows, [[0]])


class TestOtherSpellings(Base):
    """Other wordings of the statements, through the client: the same work,
    and what their clauses say (COPY_ONLY, NAME, TOP, the names in each
    branch of the login statement) taken as SQL Server takes it."""

    def header(self, c, bak):
        names, rows = c.execute(HEADER, [bak]).sets[0]
        return {k: rows[0][names.index(k)] for k in ("BackupName", "IsCopyOnly", "DatabaseName")}

    def test_backup_and_restore_in_other_words(self):
        admin = self.connect()
        plain, copy = self.stage("plain.bak"), self.stage("copy.bak")
        admin.execute("backup database GELITE to disk = N'%s' with init, checksum" % plain)
        admin.execute(BACKUP, ["GELITE", copy])
        self.assertEqual(self.header(admin, plain), {"BackupName": None, "IsCopyOnly": 0, "DatabaseName": "GELITE"})
        self.assertEqual(self.header(admin, copy), {"BackupName": "Arcadel (COPY_ONLY)", "IsCopyOnly": 1,
                                                    "DatabaseName": "GELITE"})
        newest = "SELECT TOP (2) h.database_name, h.type, h.is_copy_only, CONVERT(varchar(16), h.backup_finish_date, " \
                 "120), CONVERT(int, h.backup_size / 1048576), f.physical_device_name FROM msdb.dbo.backupset AS h " \
                 "INNER JOIN msdb.dbo.backupmediafamily AS f ON h.media_set_id = f.media_set_id " \
                 "ORDER BY h.backup_finish_date DESC"
        rows = admin.execute(newest).rows
        self.assertEqual(rows, admin.execute(HISTORY).rows[:2])
        self.assertEqual(sorted((r[5], r[2]) for r in rows), [(copy, 1), (plain, 0)])

        targets = [self.stage("o0.mdf"), self.stage("o1.ldf")]
        admin.execute("restore database [%s] from disk = '%s' with move 'GELITE_log' to '%s', checksum, "
                      "move N'GELITE' to N'%s'" % (SCRATCH, plain, targets[1], targets[0]))
        self.assertTrue(all(os.path.exists(t) for t in targets))
        self.assertEqual(admin.execute("select count(*) from %s..Pacientes" % SCRATCH).rows, [[1520]])
        admin.execute("alter database %s set single_user with rollback immediate\ndrop database %s" % (SCRATCH,
                                                                                                     SCRATCH))
        self.assertEqual(admin.execute(COUNT_DB, [SCRATCH]).rows, [[0]])

    def test_each_branch_of_the_login_statement_names_its_own_login(self):
        admin = self.connect()
        # sa exists: the ELSE branch runs, on a login that does not
        self.assertEqual(natives(lambda: admin.execute(
            "IF SUSER_ID(N'sa') IS NULL CREATE LOGIN [x] WITH PASSWORD = N'Uno1' "
            "ELSE ALTER LOGIN [nadie] WITH PASSWORD = N'Uno1'")), [15151])
        admin.execute("IF SUSER_ID(N'nadie') IS NULL CREATE LOGIN [otro] WITH PASSWORD = N'Otro.1' "
                      "ELSE ALTER LOGIN [nadie] WITH PASSWORD = N'Otro.1'")
        self.connect("otro", "Otro.1")
        self.assertEqual(natives(lambda: self.connect("nadie", "Otro.1")), [18456, 0])

    def test_only_fixed_roles_take_members(self):
        c = self.connect()
        self.assertEqual(natives(lambda: c.execute("USE [GELITE]; ALTER ROLE db_nada ADD MEMBER [lector]")), [15151])
        c.execute("USE GELITE; ALTER ROLE [DB_BACKUPOPERATOR] ADD MEMBER lector")
        self.assertEqual(self.connect("lector", "Lector1").execute(rights_sql("GELITE")).rows, [[1, 0, 0]])


class TestWhatBackupsCarry(Base):
    """A live database that changed since its backup, a backup written
    damaged, damage that DBCC CHECKDB finds in a restored copy."""
    scenario_extra = {"databases": [
        {"name": "GELITE", "tables": {"Pacientes": 10, "DCitas": 4}, "backup_tables": {"Pacientes": 9, "Presu": 3},
         "consistency_errors": 2},
        {"name": "GDOC", "tables": {"Documentos": 31}, "damaged_backup": True},
    ]}

    def test_restored_copy_and_checkdb(self):
        admin = self.connect()
        bak = self.stage("GELITE-carry.bak")
        admin.execute(BACKUP, ["GELITE", bak])
        targets = [self.stage("c0.mdf"), self.stage("c1.ldf")]
        admin.execute(RESTORE + ", MOVE ? TO ?, MOVE ? TO ?",
                      [SCRATCH, bak, "GELITE", targets[0], "GELITE_log", targets[1]])
        self.assertEqual(admin.execute(count_rows_sql(SCRATCH, "Pacientes")).rows, [[9]])
        self.assertEqual(admin.execute(count_rows_sql(SCRATCH, "Presu")).rows, [[3]])
        self.assertEqual(natives(lambda: admin.execute(count_rows_sql(SCRATCH, "DCitas"))), [208])
        self.assertEqual(admin.execute(count_rows_sql("GELITE", "Pacientes")).rows, [[10]])
        with self.assertRaises(odbc.OdbcError) as cm:
            admin.execute(checkdb_sql(SCRATCH))
        self.assertEqual(sorted(cm.exception.natives), [8939, 8939, 8989])
        self.assertIn("[FreeTDS][SQL Server]CHECKDB found 0 allocation errors and 2 consistency errors in database "
                      "'%s'." % SCRATCH, [d.message for d in cm.exception.diags])
        self.assertEqual(natives(lambda: admin.execute(checkdb_sql("GDOC"))), [])
        self.assertEqual(natives(lambda: admin.execute(checkdb_sql("NINGUNA"))), [2520])
        self.assertEqual(natives(lambda: self.connect("lector", "Lector1").execute(checkdb_sql("GDOC"))), [916])
        admin.execute(drop_database_sql(SCRATCH))
        # The log names the database each statement works on.
        worked_on = {(s["handler"], s["target"]) for s in self.srv.statements() if s.get("handler")}
        self.assertLessEqual({("restore", SCRATCH), ("count_rows", SCRATCH), ("count_rows", "GELITE"),
                              ("checkdb", SCRATCH), ("drop_database", SCRATCH), ("backup", "GELITE")}, worked_on)

    def test_damaged_backup(self):
        admin = self.connect()
        bak = self.stage("GDOC-carry.bak")
        admin.execute(BACKUP, ["GDOC", bak])
        self.assertEqual([r[0] for r in admin.execute(FILELIST, [bak]).rows], ["GDOC", "GDOC_log"])
        self.assertEqual(natives(lambda: admin.execute(VERIFY, [bak])), [3241, 3013])


def recovery_databases():
    """The base scenario's databases plus those a recovery works on; drive C:
    lies in the state folder (c/), so their files can be restore targets."""
    return scenario()["databases"] + [
        {"name": "CLINICA", "database_id": 10, "tables": {"Pacientes": 100, "Citas": 7},
         "backup_tables": {"Pacientes": 90, "Presupuestos": 3},
         "files": [{"logical": "CLINICA", "physical": "C:\\CLINICA\\CLINICA.mdf", "type": "D"},
                   {"logical": "CLINICA_log", "physical": "C:\\CLINICA\\CLINICA_log.ldf", "type": "L"}]},
        {"name": "DANADA", "database_id": 11, "tables": {"Pacientes": 5}, "damaged": True,
         "files": [{"logical": "DANADA", "physical": "C:\\CLINICA\\DANADA.mdf", "type": "D"},
                   {"logical": "DANADA_log", "physical": "C:\\CLINICA\\DANADA_log.ldf", "type": "L"}]},
        {"name": "ROTA", "database_id": 12, "tables": {"Pacientes": 1}, "damaged_backup": True},
        {"name": "AGENDA", "database_id": 13, "tables": {"Citas": 12}},
    ]


class TestRecovery(Base):
    """What a recovery over the clinic's databases asks and does: who is
    using a database, SINGLE_USER / MULTI_USER, the instance's default
    folders, a database's files, RESTORE WITH REPLACE, a damaged database."""
    scenario_extra = {
        "drives": {"Z": "/", "C": "c"},
        "databases": recovery_databases(),
        "sessions": [{"database": "AGENDA", "host": "RECEPCION2", "program": "Gesden G5"},
                     {"database": "AGENDA", "host": "GABINETE1", "program": None, "login": "lector"},
                     {"database": "GELITE", "host": "RECEPCION2", "program": "Gesden G5"},
                     {"database": "CLINICA", "host": "RECEPCION2", "program": "Gesden G5"}],
    }

    def db_state(self, name):
        return next(d for d in self.srv.state()["databases"] if d["name"] == name)

    def test_sessions_listed_and_ended_by_single_user(self):
        admin = self.connect()
        gesden = odbc.Connection(self.srv.conn_string("sa", "Sa.2024", "AGENDA", app="Gesden G5 local"))
        self.addCleanup(gesden.close)
        host = socket.gethostname()
        rows = admin.execute(SESSIONS, ["AGENDA"]).rows
        self.assertEqual(rows[:2], [[51, "RECEPCION2", "Gesden G5"], [52, "GABINETE1", None]])
        self.assertEqual([r[1:] for r in rows[2:]], [[host, "Gesden G5 local"]])
        self.assertGreater(rows[2][0], 54)  # live sessions come after the scenario's
        # the asker is left out; without VIEW SERVER STATE nobody else is seen
        self.assertEqual(gesden.execute(SESSIONS, ["AGENDA"]).rows, rows[:2])
        self.assertEqual(admin.execute(SESSIONS, ["GELITE"]).rows, [[53, "RECEPCION2", "Gesden G5"]])
        # lector is logged in only on another computer
        self.assertEqual(natives(lambda: admin.execute(drop_login_sql("lector"))), [15434])
        self.assertEqual(self.connect("lector", "Lector1", "GELITE").execute(SESSIONS, ["GELITE"]).rows, [])
        self.assertEqual(admin.execute(SESSIONS, ["NOEXISTE"]).rows, [])

        admin.execute("ALTER DATABASE [AGENDA] SET SINGLE_USER WITH ROLLBACK IMMEDIATE")
        self.assertEqual(admin.execute(SESSIONS, ["AGENDA"]).rows, [])
        self.assertNotEqual(natives(lambda: gesden.execute("SELECT 1")), [])
        self.assertIn([53, "RECEPCION2", "Gesden G5"], admin.execute(SESSIONS, ["GELITE"]).rows)
        state = self.srv.state()
        self.assertEqual([r["database"] for r in state["sessions"] if r["session_id"] in (51, 52, 53)], ["GELITE"])
        self.assertEqual(self.db_state("AGENDA")["user_access"], "SINGLE_USER")
        self.assertEqual(self.db_state("GELITE")["user_access"], "MULTI_USER")

        # single user: the first connection in keeps it, the next ones are refused
        first = self.connect(database="AGENDA")
        self.assertEqual(natives(lambda: self.connect(database="AGENDA")), [924, 18456, 0])
        with self.assertRaises(odbc.OdbcError) as cm:
            admin.execute("USE [AGENDA]")
        self.assertEqual([(d.native, d.message) for d in cm.exception.diags], [
            (924, "[FreeTDS][SQL Server]Database 'AGENDA' is already open and can only have one user at a time.")])
        first.execute("ALTER DATABASE [AGENDA] SET MULTI_USER")
        self.assertEqual(self.db_state("AGENDA")["user_access"], "MULTI_USER")
        self.connect(database="AGENDA").execute("SELECT 1")

    def test_single_user_from_inside_and_without_termination(self):
        admin = self.connect()
        # Set from inside the database, the connection that sets it is its one user.
        holder = self.connect(database="GDOC")
        holder.execute("ALTER DATABASE [GDOC] SET SINGLE_USER")
        self.assertEqual(self.db_state("GDOC")["user_access"], "SINGLE_USER")
        self.assertEqual(natives(lambda: self.connect(database="GDOC")), [924, 18456, 0])
        self.assertEqual(natives(lambda: admin.execute("USE [GDOC]")), [924])
        # A BACKUP on that connection is its own; a RESTORE from inside it is refused
        # (SQL Server points to master), from master it goes ahead.
        bak = self.stage("GDOC-u.bak")
        holder.execute(BACKUP, ["GDOC", bak])
        moves = ["GDOC", "C:\\CLINICA\\GDOC.mdf", "GDOC_log", "C:\\CLINICA\\GDOC_log.ldf"]
        with self.assertRaises(odbc.OdbcError) as cm:
            holder.execute(REPLACE, ["GDOC", bak] + moves)
        self.assertEqual([(d.native, d.message) for d in cm.exception.diags], [
            (3102, "[FreeTDS][SQL Server]RESTORE DATABASE cannot process database 'GDOC' because it is in use by "
                   "this session. It is recommended that the master database be used when performing this "
                   "operation."),
            (3013, "[FreeTDS][SQL Server]RESTORE DATABASE is terminating abnormally.")])
        holder.execute("USE [master]")
        holder.execute(REPLACE, ["GDOC", bak] + moves)
        self.assertEqual(self.db_state("GDOC")["user_access"], "SINGLE_USER")  # as it was backed up
        admin.execute("ALTER DATABASE [GDOC] SET MULTI_USER")

        # Without a termination clause it waits for the other users to leave:
        # the other computers' connections stay, so only a cancellation ends it.
        start = time.monotonic()
        self.assertEqual(natives(lambda: admin.execute("ALTER DATABASE [GELITE] SET SINGLE_USER", timeout=1)),
                         [0, 0])
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertEqual(self.db_state("GELITE")["user_access"], "MULTI_USER")
        self.assertEqual([r["host"] for r in self.srv.state()["sessions"] if r["database"] == "GELITE"],
                         ["RECEPCION2"])
        # A live user who leaves lets it go on.
        user = self.connect(database="GDOC")
        leave = threading.Timer(0.5, user.close)
        leave.start()
        self.addCleanup(leave.cancel)
        start = time.monotonic()
        admin.execute("ALTER DATABASE [GDOC] SET SINGLE_USER")
        self.assertGreaterEqual(time.monotonic() - start, 0.4)
        self.assertEqual(self.db_state("GDOC")["user_access"], "SINGLE_USER")

    def test_multi_user_rights(self):
        # (login, password, database, natives)
        cases = [("dueno", "Dueno1", "GELITE", []), ("sa", "Sa.2024", "GDOC", []),
                 ("lector", "Lector1", "GELITE", [5069, 5011]), ("sa", "Sa.2024", "NOEXISTE", [5069, 5011]),
                 ("sa", "Sa.2024", "RESTAURANDO", [5052, 5069])]
        for login, password, db, want in cases:
            with self.subTest(login=login, db=db):
                c = self.connect(login, password)
                self.assertEqual(natives(lambda: c.execute("ALTER DATABASE [%s] SET MULTI_USER" % db)), want)
        self.assertEqual(self.db_state("GDOC")["user_access"], "MULTI_USER")

    def test_database_files_with_names_and_types(self):
        admin = self.connect()
        cases = [("GELITE", [["GELITE", 0, "C:\\INFOMED\\DATA\\GELITE.mdf"],
                             ["GELITE_log", 1, "C:\\INFOMED\\DATA\\GELITE_log.ldf"]]),
                 ("RESTAURANDO", [["RESTAURANDO", 0], ["RESTAURANDO_log", 1]]),
                 ("NOEXISTE", [])]
        for db, want in cases:
            with self.subTest(db=db):
                got = admin.execute(DATABASE_FILES, [db])
                self.assertEqual(got.columns, ["name", "type", "physical_name"])
                self.assertEqual([r[:len(w)] for r, w in zip(got.rows, want)], want)
                self.assertEqual(len(got.rows), len(want))
        self.assertEqual(self.connect("dueno", "Dueno1").execute(DATABASE_FILES, ["GELITE"]).rows, [])
        self.assertEqual(admin.execute(COUNT_DB, ["RESTAURANDO"]).rows, [[1]])

    def test_replace_over_an_existing_database(self):
        admin = self.connect()
        before = self.db_state("CLINICA")
        bak, other, damaged = self.stage("CLINICA-r.bak"), self.stage("GDOC-r.bak"), self.stage("ROTA-r.bak")
        for db, path in [("CLINICA", bak), ("GDOC", other), ("ROTA", damaged)]:
            admin.execute(BACKUP, [db, path])
        own = [[r[0], r[2]] for r in admin.execute(DATABASE_FILES, ["CLINICA"]).rows]
        moves = lambda logical: [logical, own[0][1], logical + "_log", own[1][1]]

        # without REPLACE an existing database is refused, as before
        plain = RESTORE + ", MOVE ? TO ?, MOVE ? TO ?"
        self.assertEqual(natives(lambda: admin.execute(plain, ["CLINICA", bak] + moves("CLINICA"))), [3159, 3013])
        self.assertEqual(natives(lambda: admin.execute(plain, ["CLINICA", other] + moves("GDOC"))), [3154, 3013])
        # in use by another computer (scenario) or by a live connection: refused before anything changes
        with self.assertRaises(odbc.OdbcError) as cm:
            admin.execute(REPLACE, ["CLINICA", bak] + moves("CLINICA"))
        self.assertEqual([(d.native, d.message) for d in cm.exception.diags], [
            (3101, "[FreeTDS][SQL Server]Exclusive access could not be obtained because the database is in use."),
            (3013, "[FreeTDS][SQL Server]RESTORE DATABASE is terminating abnormally.")])
        admin.execute("ALTER DATABASE [CLINICA] SET SINGLE_USER WITH ROLLBACK IMMEDIATE")
        user = self.connect(database="CLINICA")
        self.assertEqual(natives(lambda: admin.execute(REPLACE, ["CLINICA", bak] + moves("CLINICA"))), [3101, 3013])
        user.close()
        # a file of another database still may not be overwritten
        taken = ["CLINICA", "C:\\CLINICA\\DANADA.mdf", "CLINICA_log", own[1][1]]
        self.assertEqual(natives(lambda: admin.execute(REPLACE, ["CLINICA", bak] + taken)), [1834, 3156, 3119, 3013])
        self.assertEqual(self.db_state("CLINICA"), dict(before, user_access="SINGLE_USER"))

        # over its own files: the tables, files and access of the backup
        r = admin.execute(REPLACE, ["CLINICA", bak] + moves("CLINICA"))
        self.assertEqual([m.native for m in r.messages], [4035, 4035, 3014])
        self.assertEqual(admin.execute(count_rows_sql("CLINICA", "Pacientes")).rows, [[90]])
        self.assertEqual(admin.execute(count_rows_sql("CLINICA", "Presupuestos")).rows, [[3]])
        self.assertEqual(natives(lambda: admin.execute(count_rows_sql("CLINICA", "Citas"))), [208])
        after = self.db_state("CLINICA")
        self.assertEqual((after["database_id"], after["state"], after["user_access"]), (10, "ONLINE", "MULTI_USER"))

        # a backup of another database: its logical names at the MOVE targets
        admin.execute(REPLACE, ["CLINICA", other] + moves("GDOC"))
        self.assertEqual([r[:2] for r in admin.execute(DATABASE_FILES, ["CLINICA"]).rows],
                         [["GDOC", 0], ["GDOC_log", 1]])
        self.assertEqual([r[2] for r in admin.execute(DATABASE_FILES, ["CLINICA"]).rows], [f for _, f in own])
        self.assertEqual(admin.execute(count_rows_sql("CLINICA", "Documentos")).rows, [[31]])

        # a damaged backup fails part-way and leaves it restoring; REPLACE still works over that
        self.assertEqual(natives(lambda: admin.execute(REPLACE, ["CLINICA", damaged] + moves("ROTA"))),
                         [3241, 3013])
        self.assertEqual(self.db_state("CLINICA")["state"], "RESTORING")
        self.assertEqual(admin.execute(COUNT_DB, ["CLINICA"]).rows, [[1]])
        self.assertEqual([r[0] for r in admin.execute(DATABASE_FILES, ["CLINICA"]).rows], ["ROTA", "ROTA_log"])
        self.assertEqual(natives(lambda: admin.execute(count_rows_sql("CLINICA", "Pacientes"))), [927])
        admin.execute(REPLACE, ["CLINICA", bak] + moves("CLINICA"))
        self.assertEqual(admin.execute(count_rows_sql("CLINICA", "Pacientes")).rows, [[90]])

    def test_damaged_database(self):
        admin = self.connect()
        bak = self.stage("DANADA.bak")
        with self.assertRaises(odbc.OdbcError) as cm:
            admin.execute(BACKUP, ["DANADA", bak])
        self.assertEqual([d.message for d in cm.exception.diags], [
            "[FreeTDS][SQL Server]BACKUP 'DANADA' detected an error on page (1:153) in file "
            "'C:\\CLINICA\\DANADA.mdf'.",
            "[FreeTDS][SQL Server]BACKUP DATABASE is terminating abnormally."])
        # whatever it left behind cannot be restored, and no history row tells of it
        self.assertIn(natives(lambda: admin.execute(FILELIST, [bak])), ([3201, 3013], [3241, 3013]))
        self.assertNotIn("DANADA", [h[0] for h in admin.execute(HISTORY).rows])
        with self.assertRaises(odbc.OdbcError) as cm:
            admin.execute(checkdb_sql("DANADA"))
        self.assertEqual(cm.exception.natives, [8939, 8989])
        self.assertIn("[FreeTDS][SQL Server]CHECKDB found 0 allocation errors and 1 consistency errors in database "
                      "'DANADA'.", [d.message for d in cm.exception.diags])


# A clinic's SQL Server may be of any release from 2008 on.  (version, name in @@VERSION, what it lacks
# of what later ones have, RESTORE HEADERONLY's last column, its DatabaseVersion).
RELEASES = [
    ("10.0.6000.29", "2008", {"alter_role", "is_rolemember", "database_id", "server_services", "update_properties"},
     "CompressedBackupSize", 655),
    ("10.50.1600.1", "2008 R2", {"alter_role", "is_rolemember", "database_id", "server_services",
                                 "update_properties"}, "CompressedBackupSize", 661),
    ("10.50.2500.0", "2008 R2", {"alter_role", "is_rolemember", "database_id", "update_properties"},
     "CompressedBackupSize", 661),
    ("11.0.5058.0", "2012", {"update_properties"}, "containment", 706),
    ("11.0.7001.0", "2012", set(), "containment", 706),
    ("12.0.2556.4", "2014", set(), "EncryptorType", 782),
    ("12.0.4100.1", "2014", {"update_properties"}, "EncryptorType", 782),
    ("13.0.5026.0", "2016", set(), "EncryptorType", 852),
    ("16.0.1000.6", "2022", set(), "CompressionAlgorithm", 957),
]

# What a release lacks: (statement, its error, the message)
REFUSALS = {
    "alter_role": (user_sql("gesden", "GDOC"), 156, "Incorrect syntax near the keyword 'ADD'."),
    "is_rolemember": (rights_sql("GELITE"), 195, "'IS_ROLEMEMBER' is not a recognized built-in function name."),
    "database_id": (SESSIONS, 207, "Invalid column name 'database_id'."),
    "server_services": (SERVICE_ACCOUNT, 208, "Invalid object name 'sys.dm_server_services'."),
}
PRODUCT = ("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), "
           "CONVERT(int, SERVERPROPERTY('ProductMajorVersion')), @@VERSION")
# What every release has in their place
RIGHTS_ANY_RELEASE = ("USE [GELITE]; SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','BACKUP DATABASE'),0), "
                      "ISNULL(IS_MEMBER('db_datawriter'),0), ISNULL(IS_MEMBER('db_owner'),0)")
ROLE_MEMBERS = ("USE [GELITE]; SELECT r.name FROM sys.database_role_members AS m JOIN sys.database_principals AS r "
                "ON r.principal_id = m.role_principal_id WHERE m.member_principal_id = USER_ID()")
PROCESSES = "SELECT spid, hostname, program_name FROM sys.sysprocesses WHERE dbid = DB_ID(?) AND spid <> @@SPID"
ODBC_SMALLINT, ODBC_TINYINT, ODBC_BIGINT = 5, -6, -5


class TestReleases(unittest.TestCase):
    """A scenario's "version": what SQL Server of that release answers, refuses and uses instead."""

    def connect(self, srv, user="sa", password="Sa.2024", database="master"):
        c = odbc.Connection(srv.conn_string(user, password, database))
        self.addCleanup(c.close)
        return c

    def test_what_each_release_answers_and_refuses(self):
        for version, name, lacks, last_header_column, database_version in RELEASES:
            with self.subTest(version=version), tempfile.TemporaryDirectory() as tmp:
                with TestServer(scenario(version=version), state_dir=os.path.join(tmp, "state")) as srv:
                    admin = self.connect(srv)
                    product = admin.execute(PRODUCT).rows[0]
                    major = None if "update_properties" in lacks else int(version.split(".")[0])
                    self.assertEqual(product[:2], [version, major])
                    self.assertTrue(product[2].startswith("Microsoft SQL Server %s (RTM) - %s (X64)" % (name, version)),
                                    product[2])
                    paths = admin.execute(DEFAULT_PATHS).rows[0]
                    self.assertEqual(paths[0] is None, "update_properties" in lacks)
                    for what, (sql, number, text) in REFUSALS.items():
                        params = ["GELITE"] if "?" in sql else []
                        if what not in lacks:
                            admin.execute(sql, params)
                            continue
                        with self.assertRaises(odbc.OdbcError, msg=what) as cm:
                            admin.execute(sql, params)
                        self.assertEqual([(d.native, d.message) for d in cm.exception.diags],
                                         [(number, "[FreeTDS][SQL Server]" + text)])
                    # a batch that does not compile runs none of its statements: no user was created
                    self.assertEqual(admin.execute(principals_sql("GDOC"), ["gesden"]).rows,
                                     [[0 if "alter_role" in lacks else 1]])
                    self.check_every_release_has(srv, admin)
                    self.check_backup_columns(srv, admin, os.path.join(tmp, "g.bak"), version, last_header_column,
                                              database_version)

    def check_every_release_has(self, srv, admin):
        self.assertEqual(self.connect(srv, "escritor", "Escritor1").execute(RIGHTS_ANY_RELEASE).rows, [[0, 1, 0]])
        admin.execute("USE [GELITE]; EXEC sp_addrolemember N'db_backupoperator', N'lector'")
        admin.execute("USE [GELITE]; EXEC sp_droprolemember @rolename = N'db_datareader', @membername = N'lector'")
        admin.execute("{call sp_addrolemember(?, ?)}", ["db_datawriter", "lector"])  # as a procedure call
        lector = self.connect(srv, "lector", "Lector1")
        self.assertEqual(lector.execute(ROLE_MEMBERS).rows, [["db_backupoperator"], ["db_datawriter"]])
        self.assertEqual(admin.execute(ROLE_MEMBERS).rows, [["db_owner"]])  # sa is dbo
        self.assertEqual(natives(lambda: admin.execute("USE [GELITE]; EXEC sp_addrolemember N'db_nada', N'lector'")),
                         [15014])
        self.assertEqual(natives(lambda: admin.execute("USE [GELITE]; EXEC sp_addrolemember N'db_owner', N'nadie'")),
                         [15410])
        self.assertEqual(natives(lambda: lector.execute("USE [GELITE]; EXEC sp_addrolemember N'db_owner', N'lector'")),
                         [15247])
        other = odbc.Connection(srv.conn_string("sa", "Sa.2024", "GELITE", app="Gesden G5"))
        self.addCleanup(other.close)
        # escritor and lector (USE [GELITE] above) and the other one; nchar(128) columns, blank-padded
        rows = admin.execute(PROCESSES, ["GELITE"]).rows
        self.assertEqual(sorted(program for _, _, program in rows),
                         [p.ljust(128) for p in ("Arcadel 0.3.1", "Arcadel 0.3.1", "Gesden G5")])
        self.assertEqual({len(host) for _, host, _ in rows}, {128})
        self.assertEqual(lector.execute(PROCESSES, ["GELITE"]).rows, [])  # no VIEW SERVER STATE

    def check_backup_columns(self, srv, admin, bak, version, last_header_column, database_version):
        admin.execute(BACKUP, ["GELITE", bak])
        files = admin.execute(FILELIST, [bak])
        names = files.sets[0][0]
        self.assertEqual(names[6:11:3] + names[14:15], ["FileID", "UniqueID", "FileGroupID"])
        self.assertEqual(names[-1], "SnapshotURL" if version >= "13" else "TDEThumbprint")
        self.assertEqual(files.types[0][names.index("FileID")], ODBC_BIGINT)
        header = admin.execute(HEADER, [bak])
        names, [row] = header.sets[0]
        self.assertEqual(names[-1], last_header_column)
        types = dict(zip(names, header.types[0]))
        self.assertEqual([types[c] for c in ("BackupType", "Position", "DeviceType", "CompatibilityLevel")],
                         [ODBC_SMALLINT, ODBC_SMALLINT, ODBC_TINYINT, ODBC_TINYINT])
        values = dict(zip(names, row))
        made_by = ".".join(str(values[c]) for c in ("SoftwareVersionMajor", "SoftwareVersionMinor",
                                                     "SoftwareVersionBuild"))
        self.assertTrue(version.startswith(made_by + "."), (version, made_by))
        self.assertEqual((values["DatabaseVersion"], values["HasBackupChecksums"]), (database_version, 1))

    def test_windows_authentication_only(self):
        for extra, sa_natives, mode in [({}, [], 0), ({"integrated_security_only": True}, [18456, 0], 1)]:
            with self.subTest(extra=extra), TestServer(scenario(**extra)) as srv:
                self.assertEqual(natives(lambda: self.connect(srv)), sa_natives)
                self.assertEqual(natives(lambda: self.connect(srv, "lector", "Lector1")), sa_natives)
                windows = self.connect(srv, "recepcion", "")  # a Windows login still gets in
                self.assertEqual(windows.execute("SELECT CAST(SERVERPROPERTY('IsIntegratedSecurityOnly') AS int), "
                                                 "CAST(SERVERPROPERTY('Edition') AS varchar(7))").rows,
                                 [[mode, "Express"]])
                if sa_natives:
                    with self.assertRaises(odbc.OdbcError) as cm:
                        self.connect(srv)
                    self.assertEqual(cm.exception.diags[0].message, "[FreeTDS][SQL Server]Login failed for user 'sa'.")

    def test_unknown_releases_and_property_conversions(self):
        for version in ["10.25.1.0", "2008", "17.0.100.1"]:
            with self.subTest(version=version), tempfile.TemporaryDirectory() as tmp:
                with self.assertRaises(S.ScenarioError):
                    S.ServerState(scenario(version=version), tmp)
        with TestServer(scenario(version="10.50.6000.34")) as srv:
            c = self.connect(srv)
            with self.assertRaises(odbc.OdbcError) as cm:
                c.execute("SELECT CAST(SERVERPROPERTY('ProductVersion') AS int)")
            self.assertEqual((cm.exception.natives, cm.exception.diags[0].message),
                             ([245], "[FreeTDS][SQL Server]Conversion failed when converting the nvarchar value "
                                     "'10.50.6000.34' to data type int."))
            self.assertEqual(c.execute("SELECT CAST(SERVERPROPERTY('NoSuchProperty') AS nvarchar(10))").rows, [[None]])


class TestChecksums(Base):
    """A backup records whether it was made WITH CHECKSUM; RESTORE ... WITH CHECKSUM of one that was not fails."""
    scenario_extra = {"databases": [{"name": "GELITE", "tables": {"Pacientes": 10}},
                                    {"name": "DANADA", "tables": {"Pacientes": 5}, "damaged": True}]}

    def test_backups_with_and_without_checksums(self):
        admin = self.connect()
        plain, summed = self.stage("plain.bak"), self.stage("summed.bak")
        admin.execute("BACKUP DATABASE [GELITE] TO DISK = ? WITH COPY_ONLY, INIT", [plain])
        admin.execute(BACKUP, ["GELITE", summed])
        for bak, checksums in [(plain, 0), (summed, 1)]:
            names, [row] = admin.execute(HEADER, [bak]).sets[0]
            values = dict(zip(names, row))
            self.assertEqual((values["HasBackupChecksums"], values["Flags"] & 16), (checksums, 16 * checksums))
        with self.assertRaises(odbc.OdbcError) as cm:
            admin.execute(VERIFY, [plain])
        self.assertEqual([(d.native, d.message) for d in cm.exception.diags], [
            (3187, "[FreeTDS][SQL Server]RESTORE WITH CHECKSUM cannot be specified because the backup set does not "
                   "contain checksum information."),
            (3013, "[FreeTDS][SQL Server]VERIFY DATABASE is terminating abnormally.")])
        targets = [self.stage("k0.mdf"), self.stage("k1.ldf")]
        restore = RESTORE + ", MOVE ? TO ?, MOVE ? TO ?"
        params = [SCRATCH, plain, "GELITE", targets[0], "GELITE_log", targets[1]]
        self.assertEqual(natives(lambda: admin.execute(restore, params)), [3187, 3013])
        self.assertEqual(admin.execute(COUNT_DB, [SCRATCH]).rows, [[0]])
        # without CHECKSUM both read it; damage in its content then goes unnoticed until DBCC CHECKDB
        self.corrupt_content(plain)
        self.assertEqual([m.native for m in admin.execute(VERIFY.replace(" WITH CHECKSUM", ""), [plain]).messages],
                         [3262])
        admin.execute(restore.replace("RECOVERY, CHECKSUM", "RECOVERY"), params)
        self.assertEqual(natives(lambda: admin.execute(checkdb_sql(SCRATCH))), [8939, 8989])
        admin.execute(drop_database_sql(SCRATCH))
        # a backup with checksums is verified whether or not the statement asks for it
        self.corrupt_content(summed)
        self.assertEqual(natives(lambda: admin.execute("RESTORE VERIFYONLY FROM DISK = ?", [summed])), [3241, 3013])

    def test_damaged_pages_are_found_only_with_checksum(self):
        admin = self.connect()
        self.assertEqual(natives(lambda: admin.execute(BACKUP, ["DANADA", self.stage("d1.bak")])), [3043, 3013])
        unchecked = self.stage("d2.bak")
        admin.execute("BACKUP DATABASE [DANADA] TO DISK = ? WITH COPY_ONLY", [unchecked])
        admin.execute("RESTORE DATABASE ? FROM DISK = ? WITH MOVE ? TO ?, MOVE ? TO ?",
                      [SCRATCH, unchecked, "DANADA", self.stage("e0.mdf"), "DANADA_log", self.stage("e1.ldf")])
        self.assertEqual(natives(lambda: admin.execute(checkdb_sql(SCRATCH))), [8939, 8989])
        admin.execute(drop_database_sql(SCRATCH))

    def corrupt_content(self, path):
        with open(path, "r+b") as f:
            f.seek(-5000, os.SEEK_END)
            b = f.read(1)
            f.seek(-5000, os.SEEK_END)
            f.write(bytes([b[0] ^ 0xFF]))


INDEX_USAGE = ("SELECT CONVERT(varchar(23), MAX(last_user_update), 121) FROM sys.dm_db_index_usage_stats "
               "WHERE database_id = DB_ID(?) AND object_id = OBJECT_ID(?)")


class TestUsageFigures(unittest.TestCase):
    """sys.dm_db_index_usage_stats starts afresh when the service restarts, and loses a database's rows
    when that AUTO_CLOSE database closes (nobody uses it any more)."""

    def server(self, state_dir=None):
        dbs = [{"name": "GELITE", "tables": {"Pacientes": 1}, "table_updates": {"Pacientes": "2025-01-02 10:00:00"}},
               {"name": "AGENDA", "auto_close": True, "tables": {"Citas": 7},
                "table_updates": {"Citas": "2025-01-03 11:00:00"}},
               {"name": "DORMIDA", "auto_close": True, "tables": {"Citas": 7},
                "table_updates": {"Citas": "2025-01-03 11:00:00"}}]
        srv = TestServer(scenario(databases=dbs, sessions=[{"database": "AGENDA", "host": "RECEPCION2",
                                                            "program": "Gesden G5"}]), state_dir=state_dir)
        srv.start()
        self.addCleanup(srv.stop)
        return srv

    def usage(self, c):
        return [c.execute(INDEX_USAGE, [db, "[%s].dbo.[%s]" % (db, table)]).rows[0][0]
                for db, table in [("GELITE", "Pacientes"), ("AGENDA", "Citas"), ("DORMIDA", "Citas")]]

    def test_an_auto_close_database_closes_with_its_last_user(self):
        srv = self.server()
        with odbc.Connection(srv.conn_string("sa", "Sa.2024")) as admin:
            # DORMIDA had no user: it is closed
            self.assertEqual(self.usage(admin), ["2025-01-02 10:00:00.000", "2025-01-03 11:00:00.000", None])
            user = odbc.Connection(srv.conn_string("sa", "Sa.2024", "AGENDA"))
            user.execute("ALTER DATABASE [AGENDA] SET SINGLE_USER WITH ROLLBACK IMMEDIATE")  # the other computer goes
            self.assertEqual(self.usage(admin)[1], "2025-01-03 11:00:00.000")  # user still uses it
            user.close()
            self.assertEqual(self.usage(admin), ["2025-01-02 10:00:00.000", None, None])
        self.assertEqual([e["database"] for e in srv.statements("database_closed")], ["AGENDA"])

    def test_a_restart_of_the_service(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        srv = self.server(state_dir=tmp.name)
        with odbc.Connection(srv.conn_string("sa", "Sa.2024", "GELITE")) as before:
            srv.restart_service()
            self.assertNotEqual(natives(lambda: before.execute("SELECT 1")), [])  # its connection ended
        with odbc.Connection(srv.conn_string("sa", "Sa.2024")) as after:  # the same port
            self.assertEqual(self.usage(after), [None, None, None])
        srv.stop()
        srv.keep_state = True
        srv.start()  # a start from the saved state is a restart too
        with odbc.Connection(srv.conn_string("sa", "Sa.2024")) as c:
            self.assertEqual(self.usage(c), [None, None, None])


class TestDemoClinic(unittest.TestCase):
    def test_recovery_over_the_live_database_files(self):
        """The demo scenario's files lie on drive C: in the state folder, so a restore over them works."""
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "plantilla.bak"), "wb") as f:  # the demo script makes one
                f.write(os.urandom(1 << 16))
            with TestServer(os.path.join(HERE, "scenarios", "demo.json"), state_dir=tmp) as srv:
                with odbc.Connection(srv.conn_string("recepcion", "")) as c:
                    bak = os.path.join(tmp, "GELITE.bak")
                    c.execute(BACKUP, ["GELITE", bak])
                    own = [r[2] for r in c.execute(DATABASE_FILES, ["GELITE"]).rows]
                    r = c.execute(REPLACE, ["GELITE", bak, "GELITE", own[0], "GELITE_log", own[1]])
                    self.assertEqual([m.native for m in r.messages], [4035, 4035, 3014])
                self.assertTrue(os.path.isfile(os.path.join(tmp, "drives", "C", "INFOMED", "DATA", "GELITE.mdf")))


class TestDefaultPaths(unittest.TestCase):
    def test_from_the_instance_or_the_scenario(self):
        default = "C:\\Program Files\\Microsoft SQL Server\\MSSQL15.INFOMED\\MSSQL\\DATA\\"
        for extra, want in [({}, [default, default]),
                            ({"default_data_path": "D:\\Datos\\", "default_log_path": "E:\\Log\\"},
                             ["D:\\Datos\\", "E:\\Log\\"]),
                            ({"default_log_path": None}, [default, None])]:
            with self.subTest(extra=extra):
                with TestServer(scenario(**extra)) as srv:
                    c = odbc.Connection(srv.conn_string("lector", "Lector1"))  # open to every login
                    try:
                        self.assertEqual(c.execute(DEFAULT_PATHS).rows, [want])
                    finally:
                        c.close()


class TestTemplateAndState(unittest.TestCase):
    def test_template_content_and_restart_with_state(self):
        with tempfile.TemporaryDirectory() as tmp:
            state = os.path.join(tmp, "state")
            os.makedirs(state)
            content = os.urandom(3 * 1024 * 1024 + 17)
            with open(os.path.join(state, "plantilla.bin"), "wb") as f:
                f.write(content)
            sc = scenario(backup_template="plantilla.bin")  # relative to the state folder
            bak = os.path.join(tmp, "GELITE.bak")
            with TestServer(sc, state_dir=state) as srv:
                with odbc.Connection(srv.conn_string("sa", "Sa.2024")) as c:
                    c.execute(BACKUP, ["GELITE", bak])
                    c.execute(login_sql("copia_otra", "Clave123"))
                    c.execute(VERIFY, [bak])
            with open(bak, "rb") as f:
                self.assertIn(content, f.read())
            self.assertLess(os.path.getsize(bak) - len(content), 4096)
            with TestServer(sc, state_dir=state, keep_state=True) as srv:
                odbc.Connection(srv.conn_string("copia_otra", "Clave123")).close()
            with TestServer(sc, state_dir=state) as srv:  # a fresh start forgets it
                self.assertEqual(natives(lambda: odbc.Connection(srv.conn_string("copia_otra", "Clave123"))),
                                 [18456, 0])


    def test_zero_template_makes_a_sparse_backup(self):
        with tempfile.TemporaryDirectory() as tmp:
            template = os.path.join(tmp, "ceros.bin")
            middle = os.urandom(1024 * 1024)
            with open(template, "wb") as f:
                f.truncate(32 << 20)
                f.seek(16 << 20)
                f.write(middle)
            bak, scratch = os.path.join(tmp, "GELITE.bak"), os.path.join(tmp, "copia")
            os.makedirs(scratch)
            with TestServer(scenario(backup_template=template), state_dir=os.path.join(tmp, "state")) as srv:
                with odbc.Connection(srv.conn_string("sa", "Sa.2024")) as c:
                    c.execute(BACKUP, ["GELITE", bak])
                    c.execute(VERIFY, [bak])  # the checksum covers the zeros that were skipped
                    moves = [os.path.join(scratch, n) for n in ("0.mdf", "1.ldf")]
                    c.execute(RESTORE + ", MOVE ? TO ?" * 2,
                              [SCRATCH, bak, "GELITE", moves[0], "GELITE_log", moves[1]])
            st = os.stat(bak)
            self.assertGreater(st.st_size, 32 << 20)
            self.assertLess(st.st_blocks * 512, 8 << 20)
            with open(bak, "rb") as f:
                data = f.read()
            self.assertIn(bytes(1 << 20) + middle + bytes(1 << 20), data)


class TestEngineEdition(unittest.TestCase):
    def test_from_the_edition_or_the_scenario(self):
        tmp = tempfile.TemporaryDirectory(prefix="sqlserver-edition-")
        self.addCleanup(tmp.cleanup)
        for extra, want in [({}, 4), ({"edition": "Standard Edition (64-bit)"}, 2),
                            ({"edition": "Developer Edition (64-bit)"}, 3), ({"edition": None}, None),
                            ({"edition": "Express Edition", "engine_edition": 3}, 3)]:
            with self.subTest(extra=extra):
                self.assertEqual(S.ServerState(scenario(**extra), tmp.name).engine_edition, want)


class TestFailuresAndCancel(Base):
    scenario_extra = {"failures": [
        {"statement": r"^SELECT COUNT_BIG", "database": "GDOC", "action": "delay", "seconds": 30},
        {"statement": r"^BACKUP DATABASE", "database": "GDOC", "action": "delay", "seconds": 30},
        {"statement": r"^SELECT CAST\(SERVERPROPERTY", "action": "error", "times": 1,
         "number": 50001, "state": 2, "class": 16, "message": "Fallo inyectado."},
        {"statement": r"^SELECT TOP 1 service_account", "login": "sa", "action": "drop"},
    ]}

    def test_delayed_statement_is_cancelled_by_query_timeout(self):
        c = self.connect()
        start = time.monotonic()
        with self.assertRaises(odbc.OdbcError) as cm:
            c.execute(count_rows_sql("GDOC", "Documentos"), timeout=1)
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual([(d.sqlstate, d.native) for d in cm.exception.diags], [("HYT00", 0), ("HY008", 0)])
        self.assertEqual(c.execute("SELECT 1").rows, [[1]])  # the connection stays usable
        self.assertTrue([r for r in self.srv.statements() if r.get("cancelled")])
        # other databases are not delayed
        self.assertEqual(c.execute(count_rows_sql("GELITE", "Pacientes")).rows, [[1520]])

    def test_cancelled_backup_leaves_no_usable_file(self):
        c = self.connect()
        bak = self.stage("GDOC-cancelled.bak")
        with self.assertRaises(odbc.OdbcError) as cm:
            c.execute(BACKUP, ["GDOC", bak], timeout=1)
        self.assertEqual(cm.exception.diags[0].sqlstate, "HYT00")
        self.assertIn(natives(lambda: c.execute(VERIFY, [bak])), ([3201, 3013], [3241, 3013]))

    def test_injected_error_then_normal_answer(self):
        c = self.connect()
        with self.assertRaises(odbc.OdbcError) as cm:
            c.execute(EDITION)
        d = cm.exception.diags[0]
        self.assertEqual((d.native, d.msgstate, d.message), (50001, 16, "[FreeTDS][SQL Server]Fallo inyectado."))
        self.assertEqual(c.execute(EDITION).rows, [["Express Edition (64-bit)"]])

    def test_dropped_connection(self):
        c = self.connect()
        with self.assertRaises(odbc.OdbcError) as cm:
            c.execute(SERVICE_ACCOUNT)
        self.assertEqual(cm.exception.natives[0], 20017)  # FreeTDS: unexpected EOF from the server
        self.assertEqual(natives(lambda: c.execute("SELECT 1")), [0])  # 08S01 link failure
        self.assertEqual(self.connect("recepcion", "").execute(SERVICE_ACCOUNT).rows,
                         [["NT Service\\MSSQL$INFOMED"]])


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class TestBrowser(unittest.TestCase):
    def ask(self, port, request):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(0.5)
        try:
            s.sendto(request, ("127.0.0.1", port))
            return s.recvfrom(4096)[0]
        except socket.timeout:
            return None
        finally:
            s.close()

    def test_browser_answers_only_for_its_instance(self):
        udp = free_udp_port()
        with TestServer(scenario(), browser_port=udp) as srv:
            expected = ("ServerName;RECEPCION;InstanceName;INFOMED;IsClustered;No;Version;16.0.1000.6;tcp;%d;;"
                        % srv.port).encode()
            for request in [b"\x04INFOMED\x00", b"\x04infomed\x00", b"\x03", b"\x02"]:
                with self.subTest(request=request):
                    answer = self.ask(udp, request)
                    self.assertEqual(answer[:3], b"\x05" + struct.pack("<H", len(expected)))
                    self.assertEqual(answer[3:], expected)
            self.assertIsNone(self.ask(udp, b"\x04OTRA\x00"))

    def test_named_instance_through_freetds(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", 1434))
        except OSError:
            self.skipTest("UDP port 1434 is busy")
        finally:
            probe.close()
        with TestServer(scenario(), browser_port=1434):
            cs = ("DRIVER=FreeTDS;SERVER=localhost\\INFOMED;UID=sa;PWD=Sa.2024;DATABASE=master;TDS_Version=7.4;"
                  "APP=Arcadel 0.3.1;Encrypt=no;")
            with odbc.Connection(cs) as c:
                self.assertEqual(c.execute("SELECT 1").rows, [[1]])


class TestHarness(unittest.TestCase):
    def test_command_line_start_and_stop(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "s.json")
            with open(path, "w") as f:
                json.dump(scenario(), f)
            pidfile = os.path.join(tmp, "server.pid")
            harness = os.path.join(HERE, "harness.py")
            out = subprocess.run([sys.executable, harness, "start", "--scenario", path, "--pidfile", pidfile],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 0, out.stderr)
            port = int(out.stdout.strip())
            with open(pidfile) as f:
                pid = int(f.read())
            try:
                cs = odbc.conn_string(port, "sa", "Sa.2024")
                with odbc.Connection(cs) as c:
                    self.assertEqual(c.execute("SELECT 1").rows, [[1]])
                    restart = subprocess.run([sys.executable, harness, "restart", "--pidfile", pidfile], timeout=30)
                    self.assertEqual(restart.returncode, 0)
                    deadline = time.monotonic() + 10
                    while natives(lambda: c.execute("SELECT 1")) == [] and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertNotEqual(natives(lambda: c.execute("SELECT 1")), [])  # the restart ended it
                with odbc.Connection(cs) as c:  # the same port after the restart
                    self.assertEqual(c.execute("SELECT 1").rows, [[1]])
            finally:
                stop = subprocess.run([sys.executable, harness, "stop", "--pidfile", pidfile], timeout=30)
            self.assertEqual(stop.returncode, 0)
            self.assertFalse(os.path.exists(pidfile))
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)

    def test_bad_scenario_reports_the_reason(self):
        bad = scenario()
        bad["logins"].append({"name": "x", "type": "Q"})
        with self.assertRaises(ServerStartError) as cm:
            TestServer(bad).start()
        self.assertIn("type must be S, U or G", str(cm.exception))


def login7(user, password, database="master"):
    """A LOGIN7 message with SQL Server authentication."""
    fixed = 94
    data, offsets = b"", b""
    for name, value in [("host", "prueba"), ("user", user), ("password", password), ("app", "raw"),
                        ("server", ""), ("extension", ""), ("library", "raw"), ("language", ""),
                        ("database", database)]:
        raw = value.encode("utf-16-le")
        if name == "password":
            raw = bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in raw)
        offsets += struct.pack("<HH", fixed + len(data), len(value))
        data += raw
    offsets += b"\0" * 6 + struct.pack("<HHHHHHI", fixed + len(data), 0, fixed + len(data), 0,
                                        fixed + len(data), 0, 0)
    head = struct.pack("<IIIIIIBBBBiI", fixed + len(data), 0x74000004, 4096, 0, 0, 0, 0xE0, 0x03, 0, 0, 0,
                       0x0409)
    return head + offsets + data


def nvarchar_param(name, value):
    raw = value.encode("utf-16-le")
    return (bytes([len(name)]) + name.encode("utf-16-le") + b"\0" + b"\xe7" + struct.pack("<H", 8000)
            + S.COLLATION + struct.pack("<H", len(raw)) + raw)


ALL_HEADERS = struct.pack("<IIHQI", 22, 18, 2, 0, 1)


class RawClient:
    """TDS spoken by hand, for what FreeTDS never sends."""

    def __init__(self, port, user, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.send(0x12, S.build_prelogin(Version(DEFAULT_VERSION)))
        self.read()
        self.send(0x10, login7(user, password))
        self.login_answer = self.read()

    def send(self, ptype, data):
        self.sock.sendall(struct.pack(">BBHHBB", ptype, 1, len(data) + 8, 0, 1, 0) + data)

    def read(self):
        out = b""
        while True:
            head = self.recv(8)
            out += self.recv(struct.unpack(">H", head[2:4])[0] - 8)
            if head[1] & 1:
                return out

    def recv(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError()
            buf += chunk
        return buf

    def close(self):
        self.sock.close()


class TestProtocol(Base):
    def raw(self):
        c = RawClient(self.srv.port, "sa", "Sa.2024")
        self.addCleanup(c.close)
        self.assertIn(b"\xad", c.login_answer)  # LOGINACK
        return c

    def test_sp_executesql_called_by_name(self):
        c = self.raw()
        name = "sp_executesql".encode("utf-16-le")
        rpc = (ALL_HEADERS + struct.pack("<H", 13) + name + b"\0\0"
               + nvarchar_param("", "SELECT COUNT(*) FROM sys.databases WHERE name = @P1")
               + nvarchar_param("", "@P1 nvarchar(20)") + nvarchar_param("@P1", "GELITE"))
        c.send(0x03, rpc)
        answer = c.read()
        self.assertIn(b"\xd1\x04\x01\x00\x00\x00", answer)  # one row: INTN 4, value 1
        self.assertEqual(answer[-13:], b"\xfe" + struct.pack("<HHQ", 0, 0, 0))  # final DONEPROC

    def test_unknown_procedure_and_idle_attention(self):
        c = self.raw()
        name = "sp_who".encode("utf-16-le")
        c.send(0x03, ALL_HEADERS + struct.pack("<H", 6) + name + b"\0\0")
        answer = c.read()
        self.assertIn("Could not find stored procedure 'sp_who'.".encode("utf-16-le"), answer)
        c.send(0x06, b"")
        self.assertEqual(c.read(), b"\xfd" + struct.pack("<HHQ", 0x20, 0, 0))  # DONE with DONE_ATTN
        batch = ALL_HEADERS + "SELECT 1".encode("utf-16-le")
        c.send(0x01, batch)
        self.assertIn(b"\xd1\x01\x00\x00\x00", c.read())  # the session goes on


P1, P2, P3, P4, P5, P6 = (Param("@P%d" % n) for n in range(1, 7))


class TestShapes(unittest.TestCase):
    """Statements are known by their shape, however they are spelled: case,
    white space and comments, names in brackets or not, options in any order,
    parameters or literals, optional clauses."""

    # (what the batch reads as: [(handler, values)], its spellings)
    SAME = [
        ([("select_one", {})], ["SELECT 1", "select 1;", "  SELECT\n  1  -- ping\n"]),
        ([("set_option", {})], ["SET ANSI_NULLS ON", "set quoted_identifier, ansi_warnings off"]),
        ([("user_databases", {"exclude": P1})], [
            "SELECT name FROM sys.databases WHERE database_id > 4 AND state_desc = 'ONLINE' AND name <> @P1 "
            "ORDER BY name",
            "select name from sys.databases where name != @p1 and state_desc = N'online' and database_id > 4",
            "SELECT [name] FROM [sys].[databases] WHERE state_desc='ONLINE' AND database_id>4 AND [name]<>@P1 "
            "ORDER BY [name] ASC"]),
        ([("user_databases", {"exclude": "GDOC"})], [
            "SELECT name FROM sys.databases WHERE database_id > 4 AND state_desc = 'ONLINE' AND name <> N'GDOC'"]),
        ([("count_database", {"name": P1})], ["SELECT COUNT(*) FROM sys.databases WHERE name = @P1",
                                              "select count ( * ) from [sys].databases where [name]=@p1"]),
        ([("count_database", {"name": "GELITE"})], ["SELECT COUNT(*) FROM sys.databases WHERE name = 'GELITE'"]),
        ([("is_sysadmin", {})], ["SELECT ISNULL(IS_SRVROLEMEMBER('sysadmin'),0)",
                                 "select is_srvrolemember(N'sysadmin')"]),
        ([("edition", {})], ["SELECT CAST(SERVERPROPERTY('Edition') AS nvarchar(128))",
                             "SELECT CONVERT(NVARCHAR(128), SERVERPROPERTY(N'Edition'))"]),
        ([("engine_edition", {})], ["SELECT CAST(SERVERPROPERTY('EngineEdition') AS int)",
                                    "select cast(serverproperty('EngineEdition') as [int])"]),
        ([("service_account", {"rows": 1})], [
            "SELECT TOP 1 service_account FROM sys.dm_server_services WHERE servicename LIKE 'SQL Server (%'",
            "select top (1) [service_account] from sys.dm_server_services where servicename like N'SQL Server (%'"]),
        ([("use", {"database": "GELITE"}), ("rights", {})], [
            "USE [GELITE]; SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','BACKUP DATABASE'),0), "
            "ISNULL(IS_ROLEMEMBER('db_datawriter'),0), ISNULL(IS_ROLEMEMBER('db_owner'),0)",
            "use GELITE\nselect has_perms_by_name(db_name(), 'DATABASE', 'BACKUP DATABASE'),\n"
            "       IS_ROLEMEMBER(N'db_datawriter'), isnull(is_rolemember('db_owner'), 0);"]),
        ([("history", {"rows": 12})], [
            HISTORY,
            "SELECT TOP (12) bs.database_name, bs.type, bs.is_copy_only, CONVERT(varchar(16), bs.backup_finish_date, "
            "120), CONVERT(int, bs.backup_size / 1048576), mf.physical_device_name FROM msdb.dbo.backupset AS bs "
            "INNER JOIN msdb.dbo.backupmediafamily AS mf ON bs.media_set_id = mf.media_set_id "
            "ORDER BY bs.backup_finish_date DESC"]),
        ([("count_principals", {"database": "GELITE", "name": P1})], [
            "SELECT COUNT(*) FROM [GELITE].sys.database_principals WHERE name = @P1",
            "select count(*) from GELITE.[sys].[database_principals] where name = @p1"]),
        ([("server_principal", {"name": P1})], [
            "SELECT type, IS_SRVROLEMEMBER('sysadmin', name) FROM sys.server_principals WHERE name = @P1",
            "SELECT [type], ISNULL(IS_SRVROLEMEMBER('sysadmin', [name]), 0) FROM sys.server_principals "
            "WHERE [name] = @p1"]),
        ([("master_files", {"database": P1})], [
            "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(@P1)",
            "select physical_name from sys.master_files where database_id = db_id( @p1 )"]),
        ([("index_usage", {"database": P1, "object": P2})], [
            "SELECT CONVERT(varchar(23), MAX(last_user_update), 121) FROM sys.dm_db_index_usage_stats "
            "WHERE database_id = DB_ID(@P1) AND object_id = OBJECT_ID(@P2)",
            "SELECT CONVERT(varchar(23), MAX(last_user_update), 121) FROM sys.dm_db_index_usage_stats "
            "WHERE object_id = OBJECT_ID(@p2) AND database_id = DB_ID(@p1)"]),
        ([("count_rows", {"big": True, "database": "GELITE", "table": "Pacientes"})], [
            "SELECT COUNT_BIG(*) FROM [GELITE].dbo.[Pacientes]", "select count_big(*) from GELITE..Pacientes",
            'SELECT COUNT_BIG ( * ) FROM "GELITE".[dbo].Pacientes']),
        ([("login", {"login": "copia", "new_login": "copia", "password": "Ab1'2", "default_database": "master",
                     "altered_login": "copia", "new_password": "Ab1'2"})], [
            login_sql("copia", "Ab1''2"),
            "IF SUSER_ID('copia') IS NULL\n  CREATE LOGIN copia WITH PASSWORD = 'Ab1''2', DEFAULT_DATABASE = master,"
            " CHECK_POLICY = OFF\nELSE\n  ALTER LOGIN [copia] WITH PASSWORD = N'Ab1''2'"]),
        ([("use", {"database": "GELITE"}), ("create_user", {"user": "copia", "new_user": "copia", "login": "copia"}),
          ("add_member", {"role": "db_backupoperator", "member": "copia"}),
          ("add_member", {"role": "db_denydatawriter", "member": "copia"})], [
            user_sql("copia", "GELITE"),
            "use GELITE\nif user_id('copia') is null create user copia from login copia\n"
            "alter role [db_backupoperator] add member copia;alter role db_denydatawriter add member [copia]"]),
        ([("use", {"database": "GDOC"}), ("drop_user", {"user": "copia"})], [
            drop_user_sql("GDOC", "copia"), "USE GDOC DROP USER copia"]),
        ([("use", {"database": "master"}), ("drop_login", {"login": "copia"})], [
            drop_login_sql("copia"), "use [master]\n\ndrop login [copia]"]),
        ([("single_user", {"database": "X", "rollback_immediate": True}), ("drop_database", {"database": "X"})], [
            drop_database_sql("X"), 'alter database X set single_user with rollback immediate drop database "X"']),
        ([("checkdb", {"database": "X"})], [checkdb_sql("X"), "dbcc checkdb('X') with all_errormsgs, no_infomsgs"]),
        ([("backup", {"database": P1, "disk": P2, "copy_only": True, "checksum": True,
                      "name": "Arcadel (COPY_ONLY)"})], [
            "BACKUP DATABASE @P1 TO DISK = @P2 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, NAME = N'Arcadel (COPY_ONLY)'",
            "backup database @p1 to disk=@p2 with name = 'Arcadel (COPY_ONLY)', format, init, checksum, copy_only",
            "BACKUP DATABASE @P1\n  TO DISK = @P2\n  WITH FORMAT,\n  COPY_ONLY, /* a copy /* of its own */ */ INIT,"
            "\n  CHECKSUM, NAME = N'Arcadel (COPY_ONLY)'"]),
        ([("backup", {"database": "GELITE", "disk": "C:\\c\\g.bak"})], [
            "BACKUP DATABASE [GELITE] TO DISK = N'C:\\c\\g.bak'", "BACKUP DATABASE GELITE TO DISK = 'C:\\c\\g.bak'"]),
        ([("verifyonly", {"disk": P1, "checksum": True})], [
            "RESTORE VERIFYONLY FROM DISK = @P1 WITH CHECKSUM",
            "restore verifyonly from disk=@p1 with file = 1, checksum"]),
        ([("filelist", {"disk": P1})], ["RESTORE FILELISTONLY FROM DISK = @P1",
                                        "Restore FileListOnly From Disk = @p1 With File = 1"]),
        ([("headeronly", {"disk": "b.bak"})], ["RESTORE HEADERONLY FROM DISK = N'b.bak'"]),
        ([("restore", {"database": P1, "disk": P2, "checksum": True,
                       "moves": [{"logical": P3, "physical": P4}, {"logical": P5, "physical": P6}]})], [
            "RESTORE DATABASE @P1 FROM DISK = @P2 WITH RECOVERY, CHECKSUM, MOVE @P3 TO @P4, MOVE @P5 TO @P6",
            "restore database @p1 from disk = @p2 with move @p3 to @p4, checksum, move @p5 to @p6, recovery"]),
        ([("restore", {"database": P1, "disk": P2, "replace": True, "checksum": True,
                       "moves": [{"logical": P3, "physical": P4}, {"logical": P5, "physical": P6}]})], [
            "RESTORE DATABASE @P1 FROM DISK = @P2 WITH REPLACE, RECOVERY, CHECKSUM, MOVE @P3 TO @P4, MOVE @P5 TO @P6",
            "restore database @p1 from disk = @p2 with checksum, move @p3 to @p4, replace, move @p5 to @p6"]),
        ([("sessions", {"database": P1})], [
            SESSIONS.replace("?", "@P1"),
            "select session_id, host_name, program_name from sys.dm_exec_sessions "
            "where is_user_process = 1 and session_id != @@spid and database_id = db_id(@p1)"]),
        ([("default_paths", {})], [
            DEFAULT_PATHS,
            "SELECT CONVERT(nvarchar(4000), SERVERPROPERTY(N'InstanceDefaultDataPath')), "
            "CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS NVARCHAR(4000))"]),
        ([("database_files", {"database": P1})], [
            DATABASE_FILES.replace("?", "@P1"),
            "select [name], [type], physical_name from [sys].[master_files] where database_id = db_id(@p1)"]),
        ([("single_user", {"database": "X", "rollback_immediate": True}), ("multi_user", {"database": "X"})], [
            "ALTER DATABASE [X] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; ALTER DATABASE [X] SET MULTI_USER",
            "alter database X set single_user with rollback immediate\nalter database \"X\" set multi_user;"]),
        ([("restore", {"database": "X", "disk": "b.bak", "moves": [{"logical": "GELITE", "physical": "C:\\d.mdf"}]})], [
            "RESTORE DATABASE [X] FROM DISK = 'b.bak' WITH MOVE N'GELITE' TO N'C:\\d.mdf'"]),
    ]

    # (batch, error number, the text it names): near misses of the shapes above
    REFUSED = [
        ("SELECT 2", 102, "2"),
        ("SELECT name FROM sys.databases WHERE database_id > 4 AND state_desc = 'ONLINE'", 102, "ONLINE"),
        ("SELECT COUNT_BIG(*) FROM [GELITE].sys.[Pacientes]", 102, "sys"),
        ("BACKUP DATABASE @P1 TO DISK = @P2 WITH COPY_ONLY, COPY_ONLY", 102, "COPY_ONLY"),
        ("BACKUP DATABASE N'GELITE' TO DISK = @P2", 102, "GELITE"),
        ("RESTORE DATABASE @P1 FROM DISK = @P2 WITH REPLACE, STATS = 10", 102, "STATS"),
        ("SELECT session_id, host_name, program_name FROM sys.dm_exec_sessions WHERE database_id = DB_ID(@P1) "
         "AND session_id <> @@SPID", 102, "@@SPID"),
        ("SELECT name, type, physical_name FROM sys.master_files WHERE database_id = DB_ID(@P1) ORDER BY name",
         102, "name"),
        ("ALTER DATABASE [X] SET MULTI_USER WITH ROLLBACK IMMEDIATE", 102, "WITH"),
        ("RESTORE VERIFYONLY FROM DISK = @P1 WITH FILE = 2", 102, "2"),
        ("ALTER DATABASE [X] SET SINGLE_USER WITH NO_WAIT", 102, "NO_WAIT"),
        ("DBCC CHECKDB ([X])", 102, ")"),
        ("SELECT TOP 12 b.database_name, b.type, b.is_copy_only, CONVERT(varchar(16), b.backup_finish_date, 120), "
         "CAST(b.backup_size/1048576 AS int), m.physical_device_name FROM msdb.dbo.backupset x JOIN "
         "msdb.dbo.backupmediafamily m ON m.media_set_id = x.media_set_id ORDER BY x.backup_finish_date DESC",
         102, "x"),
        ("DROP DATABASE SELECT", 102, "SELECT"),
        ("USE [GELITE]; DELETE FROM Pacientes", 102, "DELETE"),
        ("SELECT 1 SELECT", 102, "SELECT"),
        ("SELECT 'x", 105, "x"),
        ("SELECT 1 /* /* */", 113, None),
    ]

    def read(self, text):
        return [(st.handler, st.values) for st in parse_batch(text)]

    def test_spellings_of_a_statement_read_alike(self):
        for expected, spellings in self.SAME:
            for text in spellings:
                with self.subTest(text=text):
                    self.assertEqual(self.read(text), expected)

    def test_near_misses_are_refused(self):
        for text, number, near in self.REFUSED:
            with self.subTest(text=text):
                with self.assertRaises(SqlError) as cm:
                    self.read(text)
                [(got, _state, _cls, message)] = cm.exception.errors
                self.assertEqual(got, number)
                if near is not None:
                    self.assertIn("'%s'." % near, message)

    def test_batches_split_outside_quotes_brackets_and_comments(self):
        batch = "USE [a;b]; IF USER_ID(N'x;y') IS NULL CREATE USER [x;y] -- ;\n;  ;SELECT 1\n/* ; */ SELECT 1"
        got = [(st.handler, st.text, st.line) for st in parse_batch(batch)]
        self.assertEqual(got, [("use", "USE [a;b]", 1),
                               ("create_user", "IF USER_ID(N'x;y') IS NULL CREATE USER [x;y]", 1),
                               ("select_one", "SELECT 1", 2), ("select_one", "SELECT 1", 3)])


if __name__ == "__main__":
    unittest.main()

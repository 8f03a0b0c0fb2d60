"""A small clinic for end-to-end runs of the program: a private state
directory, home folder (the sealing key lives there) and backup folders, a test
SQL Server with Gesden-like databases, and a configuration as setup writes it."""
import json
import os
import random
import shutil
import subprocess
import tempfile

from tests.e2e import util
from tests.sqlserver.harness import TestServer

COPY_PASSWORD = "Clave de las copias ñ 2026"
LOGIN = "copia_arcadel"
LOGIN_PASSWORD = "Ab3xk9Qm2LzP7vRtYw4nHs8dFg6jKc1e5q"
WINDOWS_USER = "recepcion_test"
SEAL = os.path.join(util.ROOT, "build", "native", "arcadel_seal")
UNSEAL = os.path.join(util.ROOT, "build", "native", "arcadel_unseal")

TABLES = {"Pacientes": 1520, "DCitas": 48211, "TtosMed": 9312, "Presu": 2210, "PresuTto": 7705, "PagoCli": 15020}


def backup_like(path, size, seed=7):
    """Pages of rows, zeros and noise, like a database backup."""
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        written = 0
        while written < size:
            kind = rnd.random()
            if kind < 0.5:
                page = b"".join(b"%06d|Garcia Nunez|cita 09:30|%d\n" % (rnd.randrange(10 ** 6), i)
                                for i in range(120))[:8192]
            elif kind < 0.8:
                page = bytes(8192)
            else:
                page = rnd.randbytes(8192)
            f.write(page)
            written += len(page)


class Template:
    """One backup template for a whole test module (the test server appends it to every .bak),
    made on first use; the module's tearDownModule calls remove()."""

    def __init__(self, size):
        self.size = size
        self.dir = self.path = None

    def get(self):
        if self.path is None:
            self.dir = tempfile.mkdtemp(prefix="arcadel-template-")
            os.chmod(self.dir, 0o755)
            self.path = os.path.join(self.dir, "plantilla.bin")
            backup_like(self.path, self.size)
        return self.path

    def remove(self):
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = self.path = None


COUNT_RIGHTS = [{"state": "GRANT", "permission": "VIEW DATABASE STATE"},
                {"state": "GRANT", "permission": "VIEW DEFINITION"}]


def gesden_scenario(databases=("GELITE", "GDOC", "GRADIO"), template=None, failures=(), extra_logins=(),
                    backup_login=True):
    """backup_login=False: a server on which setup has not run yet (no login
    copia_arcadel and no users for it)."""
    dbs = []
    for i, name in enumerate(databases):
        dbs.append({
            "name": name, "database_id": 5 + i, "tables": TABLES if name == "GELITE" else {"Datos": 10 + i},
            "files": [{"logical": name, "physical": "C:\\INFOMED\\DATA\\%s.mdf" % name, "type": "D",
                       "size": 8388608},
                      {"logical": name + "_log", "physical": "C:\\INFOMED\\DATA\\%s_log.ldf" % name, "type": "L",
                       "size": 1048576}],
            # As setup leaves it; in GELITE it may also count rows (partition figures and names).
            "users": [{"name": LOGIN, "login": LOGIN, "roles": ["db_backupoperator", "db_denydatawriter"],
                       "permissions": COUNT_RIGHTS if name == "GELITE" else []}]
            if backup_login else [],
        })
    sc = {
        "instance": "INFOMED",
        "logins": [{"name": WINDOWS_USER, "type": "U", "sysadmin": True}] +
                  ([{"name": LOGIN, "type": "S", "password": LOGIN_PASSWORD}] if backup_login else []) +
                  list(extra_logins),
        "databases": dbs,
        "failures": list(failures),
    }
    if template:
        sc["backup_template"] = template
    return sc


class Clinic:
    """Use as a context manager; everything is removed afterwards.
    configured=False leaves the state directory without config.json (as
    before setup); program_data and program_files name the folders that stand
    for ProgramData and ProgramFiles."""

    def __init__(self, scenario=None, databases=None, folders=(), retention="diarias:7,mensuales:6", warn_pct=100,
                 dest=None, staging=None, zip_password=COPY_PASSWORD, server=None, unprivileged=False,
                 configured=True, program_data="ProgramData", program_files="Program Files"):
        self.root = tempfile.mkdtemp(prefix="arcadel-clinic-")
        os.chmod(self.root, 0o755)
        self.configured = configured
        self.program_data = os.path.join(self.root, program_data)
        self.state = os.path.join(self.program_data, "Arcadel")
        # %ProgramFiles%: where setup installs the program (in the clinic's folder, never /opt).
        self.program_files = os.path.join(self.root, program_files)
        self.programs = os.path.join(self.program_files, "Arcadel")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.records = os.path.join(self.root, "herramientas")  # what the fake tools were asked
        self.dest = dest or os.path.join(self.state, "copias")
        self.staging = staging or os.path.join(self.state, "temporal")
        self.scenario = scenario if scenario is not None else gesden_scenario()
        self.databases = databases if databases is not None else [d["name"] for d in self.scenario["databases"]]
        self.folders = list(folders)
        self.retention = retention
        self.warn_pct = warn_pct
        self.zip_password = zip_password
        self.server_text = server
        self.srv = None
        # File permissions do not bind an administrator: runs that need them
        # (unreadable files, a folder that refuses deletions) go as "nobody",
        # with copies of the programs that this user can reach.
        self.uid = 65534 if unprivileged and os.geteuid() == 0 else None
        self.native, self.seal_tool = util.NATIVE, SEAL
        if self.uid is not None:
            bindir = os.path.join(self.root, "bin")
            os.makedirs(bindir)
            self.native = shutil.copy(util.NATIVE, bindir)
            self.seal_tool = shutil.copy(SEAL, bindir)
            for base, dirs, files in os.walk(self.root):
                for name in dirs + files:
                    os.chown(os.path.join(base, name), self.uid, self.uid)
            os.chown(self.root, self.uid, self.uid)

    def __enter__(self):
        self.srv = TestServer(self.scenario, state_dir=os.path.join(self.root, "sqlstate"))
        self.srv.start()
        if self.server_text is None:
            self.server_text = "127.0.0.1,%d" % self.srv.port
        if self.configured:
            self.write_config()
        return self

    def __exit__(self, *exc):
        if self.srv:
            self.srv.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, **extra):
        """The environment of a run: this clinic's state directory and home folder."""
        env = dict(os.environ)
        env.pop("XDG_CONFIG_HOME", None)
        env.update({"ProgramData": self.program_data, "ProgramFiles": self.program_files, "HOME": self.home,
                    "USERNAME": WINDOWS_USER})
        env.update(extra)
        return env

    def preexec(self):
        if self.uid is None:
            return None
        uid = self.uid

        def drop():
            os.setgid(uid)
            os.setuid(uid)
        return drop

    def seal(self, text):
        if text == "":
            return ""
        r = subprocess.run([self.seal_tool], input=text + "\n", capture_output=True, text=True, env=self.env(),
                           check=True, preexec_fn=self.preexec())
        return r.stdout.strip()

    def unseal(self, sealed):
        """The secret of a sealed text, as this clinic's user unseals it."""
        r = subprocess.run([UNSEAL], input=sealed + "\n", capture_output=True, text=True, env=self.env(),
                           preexec_fn=self.preexec())
        if r.returncode != 0:
            raise AssertionError("cannot unseal %r: %s" % (sealed, r.stderr))
        return r.stdout[:-1]

    def config(self):
        cfg = {
            "sql_server": self.server_text, "sql_login": LOGIN, "sql_password": self.seal(LOGIN_PASSWORD),
            "databases": self.databases or None, "destino": self.dest, "temporal": self.staging,
            "retencion": self.retention, "aviso_disco_pct": self.warn_pct,
            "contrasena_copias": self.seal(self.zip_password),
            # The tests start the nightly runs: a clinic set up without the task, by choice.
            "sin_tarea": True,
        }
        if self.folders:
            cfg["carpetas"] = self.folders
        return cfg

    def write_config(self, cfg=None):
        os.makedirs(self.state, exist_ok=True)
        path = os.path.join(self.state, "config.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(cfg if cfg is not None else self.config(), f, ensure_ascii=False, indent=2)
        if self.uid is not None:
            for p in (self.program_data, self.state, path):
                os.chown(p, self.uid, self.uid)

    def run(self, *args, timeout=300, **extra_env):
        return subprocess.run([self.native] + list(args), env=self.env(**extra_env), capture_output=True, text=True,
                              encoding="utf-8", errors="replace", timeout=timeout, preexec_fn=self.preexec())

    def run_at(self, when, *args, **extra_env):
        """The program run with its clock set to start at a datetime (faketime): an
        "ahora" at an earlier night makes a real archive of that night, proved and
        in the ledger, as the program made it then."""
        return subprocess.run(["faketime", "-f", "@" + when.strftime("%Y-%m-%d %H:%M:%S"), self.native] + list(args),
                              env=self.env(FAKETIME_DONT_FAKE_MONOTONIC="1", NO_FAKE_STAT="1", **extra_env), capture_output=True,
                              text=True, encoding="utf-8", errors="replace", timeout=300, preexec_fn=self.preexec())

    def earlier_nights(self, *nights):
        """Real archives of earlier nights, made by the program at those times; their paths."""
        paths = []
        for when in nights:
            r = self.run_at(when, "ahora")
            if r.returncode != 0:
                raise AssertionError("ahora at %s: %s" % (when, self.log()))
            paths.append(self.status()["archivo"])
        return paths

    def popen(self, *args, **extra_env):
        return subprocess.Popen([self.native] + list(args), env=self.env(**extra_env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, encoding="utf-8", errors="replace",
                                preexec_fn=self.preexec())

    def status(self):
        with open(os.path.join(self.state, "estado.json"), encoding="utf-8") as f:
            return json.load(f)

    def calls(self, tool):
        """The calls of a fake tool (tests/fakes) recorded in self.records, each as its arguments."""
        path = os.path.join(self.records, tool + ".calls")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [line.split("\t")[:-1] for line in f.read().splitlines()]

    def config_path(self):
        return os.path.join(self.state, "config.json")

    def saved(self):
        """The configuration as the program wrote it."""
        with open(self.config_path(), encoding="utf-8") as f:
            return json.load(f)

    def status_text(self):
        with open(os.path.join(self.state, "estado.json"), encoding="utf-8") as f:
            return f.read()

    def log(self):
        path = os.path.join(self.state, "copia.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def log_messages(self):
        """The log lines without their time stamps."""
        return [line[20:] for line in self.log().splitlines()]

    def archives(self):
        if not os.path.isdir(self.dest):
            return []
        return sorted(n for n in os.listdir(self.dest) if n.startswith("arcadel-"))

    def staging_files(self):
        if not os.path.isdir(self.staging):
            return []
        return sorted(os.listdir(self.staging))


def damage(path, at=0.25):
    """One byte changed at a share of the file's length (a quarter in by default)."""
    with open(path, "r+b") as f:
        f.seek(int(os.path.getsize(path) * at))
        b = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([b[0] ^ 0x55]))


def seven_zip(args, password, cwd=None):
    return subprocess.run(["7z"] + list(args) + ["-p" + password, "-y"], capture_output=True, text=True, cwd=cwd)

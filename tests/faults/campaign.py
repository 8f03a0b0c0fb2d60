"""Fault campaign: the real program against the test SQL Server, broken on purpose.

    python3 -m tests.faults.campaign [--kills N] [--random N] [--seed S] [--only PART...]
    python3 -m tests.faults.campaign --windows ...    (arcadel.exe under Wine: tests/faults/windows.py)

Parts (all by default):
  kill    SIGKILL at many points of "ahora", "restaurar-prueba" and "configurar": exact
          points through strace's fault injection (the Nth call of a system call, spread
          over the whole run) and random moments; after each kill the state is checked and
          the same command is run again, which must recover and succeed.
  disk    disk full on the staging folder and on the destination (small tmpfs mounts in a
          private mount namespace, unshare -m), during BACKUP, packing, the move and the
          restore test's decryption.
  drop    the connection dropped during BACKUP, RESTORE, a row count, VERIFYONLY, the drop
          of the scratch database and setup's login statement.
  damage  damaged archives for the restore test: truncated, a flipped byte in each region,
          a wrong password, entry names that try to leave the folder.

Prints one line per case and the figures at the end; exit status 1 when a state was
found inconsistent. Needs root (mounts), strace, 7z, and the native build."""
import argparse
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from tests.e2e import names as archive_names
from tests.e2e import util
from tests.e2e.clinic import LOGIN, WINDOWS_USER, Clinic, backup_like, gesden_scenario

PASSWORD = "Clave-Campana-2026"  # ASCII, so that 7-Zip checks the archives
FINAL = archive_names.NIGHTLY
OLD = [archive_names.nightly(2025, 1, day, 0, 30) for day in (1, 2, 3, 4)]
# With "diarias:3,mensuales:0" a new run keeps its own archive and the two newest old ones.
RETENTION = "diarias:3,mensuales:0"
KEPT, PRUNABLE = OLD[2:], OLD[:2]
LEFTOVERS = re.compile(r"(\.bak|\.partial)$|^(deflate-|small-)")
SCRATCH = "GELITE_PRUEBA_COPIA"
# The system calls whose Nth occurrence is a kill point: files, folders and the SQL connection.
KILL_CALLS = ["write", "openat", "rename", "unlink", "fsync", "mkdir", "sendto", "recvfrom", "close", "read"]
# Where each phase of a command begins in its strace output.
AHORA_PHASES = [("inicio", ""), ("BACKUP", r"copia empezada"), ("empaquetado", r"openat\(.*\.partial\""),
                ("comprobación", r"rename\(.*\.partial\", .*\.comprobando\""), ("final", r"rename\(.*\.comprobando\", ")]
RESTORE_PHASES = [("inicio", ""), ("descifrado", r"Probando la copia"), ("RESTORE", r"GELITE\.bak descifrado"),
                  ("recuento", r"restaurada como"), ("borrado", r"PagoCli"), ("VERIFYONLY", r"Base de prueba"),
                  ("final", r"RESULTADO")]
SETUP_PHASES = [("inicio", ""), ("conexión", r"Conectando"), ("usuario", r"Bases de datos a copiar"),
                ("carpetas/config", r"OK: usuario"), ("tarea", r"Configuración guardada"), ("final", r"Siguiente paso")]


class Campaign:
    def __init__(self, args):
        self.args = args
        self.rnd = random.Random(args.seed)
        self.results = []  # dicts: part, case, phase, ok, problems
        self.work = tempfile.mkdtemp(prefix="arcadel-faults-")
        self.template = os.path.join(self.work, "plantilla.bin")
        backup_like(self.template, 2 * 1024 * 1024)

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def report(self, part, case, phase, problems, outcome=""):
        self.results.append({"part": part, "case": case, "phase": phase, "problems": problems,
                             "outcome": outcome})
        mark = "INCONSISTENTE" if problems else "ok"
        line = "%-7s %-44s %-14s %s" % (part, case[:44], phase, mark)
        if outcome:
            line += "  (" + outcome + ")"
        print(line, flush=True)
        for p in problems:
            print("        - " + p, flush=True)

    # --- a clinic with an archive history -------------------------------------------------

    def clinic(self, databases=("GELITE", "GDOC"), **kw):
        sc = gesden_scenario(databases=databases, template=self.template, failures=kw.pop("failures", ()))
        kw.setdefault("retention", RETENTION)
        return Clinic(sc, zip_password=PASSWORD, **kw)

    def seed_history(self, c):
        """A first good run, its archive copied under four older names, and estado.json
        pointing at the newest of them; the run's own archive removed."""
        r = c.run("ahora")
        if r.returncode != 0:
            raise RuntimeError("the first run failed: " + c.log())
        archive = c.status()["archivo"]
        self.good_archive = os.path.join(self.work, "buena.zip")
        shutil.copy(archive, self.good_archive)
        self.reset_history(c)

    def reset_history(self, c):
        for d in (c.dest, c.staging):  # emptied, not removed: either may be a mount point
            os.makedirs(d, exist_ok=True)
            for name in os.listdir(d):
                path = os.path.join(d, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        for name in OLD:
            shutil.copy(self.good_archive, os.path.join(c.dest, name))
        for name in os.listdir(c.state):
            if name.startswith(("estado.json", "prueba.json")) or name.endswith(".tmp"):
                os.remove(os.path.join(c.state, name))
        status = {"at": "2025-01-04T00:30:00", "status": "ok", "archivo": os.path.join(c.dest, OLD[-1]),
                  "verificada": True, "copias_guardadas": 4}
        with open(os.path.join(c.state, "estado.json"), "w") as f:
            json.dump(status, f, indent=2)

    # --- checks -----------------------------------------------------------------------------

    def archive_opens(self, path):
        r = subprocess.run(["7z", "t", "-p" + PASSWORD, "-y", path], capture_output=True, text=True)
        return r.returncode == 0

    def state_file(self, path, problems):
        """The record in a state file, None when absent; a torn file is a problem."""
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            data = f.read()
        try:
            value = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            problems.append("%s is not complete JSON (%d bytes): %s" % (os.path.basename(path), len(data), e))
            return None
        if not isinstance(value, dict):
            problems.append("%s holds no record" % os.path.basename(path))
            return None
        return value

    def check_archives(self, c, problems):
        """Every archive under a final name opens whole; no kept archive is lost; an
        old archive is gone only when a newer verified one took its place."""
        names = sorted(os.listdir(c.dest)) if os.path.isdir(c.dest) else []
        finals = [n for n in names if FINAL.match(n)]
        for n in finals:
            if not self.archive_opens(os.path.join(c.dest, n)):
                problems.append("archive under its final name does not open: " + n)
        for n in KEPT:
            if n not in names:
                problems.append("verified archive lost: " + n)
        new = [n for n in finals if n not in OLD]
        if any(n not in names for n in PRUNABLE) and not new:
            problems.append("an old archive was deleted without a new verified one")
        return names

    def check_status(self, c, problems):
        st = self.state_file(os.path.join(c.state, "estado.json"), problems)
        if st and st.get("status") == "ok":
            path = st.get("archivo", "")
            if not os.path.exists(path) or not self.archive_opens(path):
                problems.append("estado.json says ok for an archive that does not open: " + path)
        return st

    def check_config(self, c, problems):
        return self.state_file(os.path.join(c.state, "config.json"), problems)

    # --- running with a kill -----------------------------------------------------------------

    def traced_calls(self, argv, env, markers, cwd=None):
        """The main thread's system calls of a whole run, in order, each with the phase it
        falls in: markers are (phase, pattern) pairs, a phase beginning at the first call
        whose strace line matches its pattern (a message written, a file opened or renamed)."""
        log = os.path.join(self.work, "trace.log")
        subprocess.run(["strace", "-f", "-qq", "-s", "200", "-o", log, "-e", "trace=" + ",".join(KILL_CALLS)] + argv,
                       env=env, capture_output=True, timeout=300, cwd=cwd)
        calls, main, phase, left = [], None, markers[0][0], list(markers[1:])
        with open(log, errors="replace") as f:
            for line in f:
                m = re.match(r"(\d+)\s+(\w+)\(", line)
                if not m:
                    continue
                if main is None:
                    main = m.group(1)
                if m.group(1) != main:
                    continue
                while left and re.search(left[0][1], line):
                    phase = left.pop(0)[0]
                calls.append((m.group(2), phase))
        os.remove(log)
        return calls

    def kill_points(self, argv, env, count, markers, cwd=None):
        """About count (system call, N) pairs: every rename, flush and deletion (where files
        change names or disappear), then the same number of points spread evenly over each
        phase of the run."""
        calls = self.traced_calls(argv, env, markers, cwd)
        if not calls:
            raise RuntimeError("no system calls traced for " + " ".join(argv))
        points, seen = [], set()

        def add(i):
            call = calls[i][0]
            n = sum(1 for c, _ in calls[:i + 1] if c == call)
            if (call, n) not in seen:
                seen.add((call, n))
                points.append((call, n))

        for i, (call, _) in enumerate(calls):
            if call in ("rename", "fsync", "unlink") and len(points) < count // 2:
                add(i)
        phases = [p for p, _ in markers if any(ph == p for _, ph in calls)]
        each = max(1, (count - len(points)) // max(1, len(phases)))
        for p in phases:
            idx = [i for i, (_, ph) in enumerate(calls) if ph == p]
            for k in range(each):
                add(idx[min(len(idx) - 1, int((k + 0.5) * len(idx) / each))])
        return points, len(calls)

    def run_killed(self, argv, env, point=None, delay=None, cwd=None):
        """Runs argv killed at a system call (point) or after delay seconds; returns
        (killed, output)."""
        if point:
            call, n = point
            full = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                    "inject=%s:signal=KILL:when=%d" % (call, n)] + argv
            r = subprocess.run(full, env=env, capture_output=True, text=True, errors="replace", timeout=300, cwd=cwd)
            return r.returncode in (-9, 137), r.stdout
        p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             errors="replace", cwd=cwd)
        try:
            p.wait(timeout=delay)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
        out, _ = p.communicate()
        return p.returncode == -9, out

    def shortest(self, run, times=3):
        """The shortest time of a few whole runs: random kill moments fall inside it."""
        best = None
        for _ in range(times):
            t0 = time.monotonic()
            run()
            d = time.monotonic() - t0
            best = d if best is None else min(best, d)
        return best

    # --- kill: ahora ---------------------------------------------------------------------------

    def ahora_phase(self, c, before_status):
        staging = os.listdir(c.staging) if os.path.isdir(c.staging) else []
        dest = os.listdir(c.dest) if os.path.isdir(c.dest) else []
        problems = []
        st = self.state_file(os.path.join(c.state, "estado.json"), problems)
        if any(n.endswith(".comprobando") or n.endswith(".comprobando.tmp") for n in dest):
            return "comprobación"
        if any(n.endswith(".partial") for n in staging):
            return "empaquetado"
        if any(FINAL.match(n) and n not in OLD for n in dest):
            return "final"
        if st == before_status or st is None:
            return "inicio"
        if any(n.endswith(".bak") for n in staging) or "BACKUP" in c.log():
            return "BACKUP"
        return "inicio"

    def check_ahora_after_kill(self, c, problems):
        self.check_status(c, problems)
        self.check_archives(c, problems)
        cfg = self.check_config(c, problems)
        if cfg is None:
            problems.append("config.json lost")

    def check_ahora_recovery(self, c, was_marked, problems):
        log_before = c.log()
        r = c.run("ahora")
        if r.returncode != 0:
            problems.append("the next run failed (%d): %s" % (r.returncode, c.log()[len(log_before):].strip()[-300:]))
            return
        st = self.check_status(c, problems)
        if not st or st.get("status") != "ok" or not st.get("verificada"):
            problems.append("the next run's record is not a verified ok: %r" % st)
        new_log = c.log()[len(log_before):]
        if was_marked:
            if "se interrumpió" not in new_log or "se interrumpió" not in (st or {}).get("aviso", ""):
                problems.append("the interruption was not noted")
        left = [n for n in os.listdir(c.staging) if LEFTOVERS.search(n)]
        if left:
            problems.append("staging leftovers after the next run: %s" % left)
        dest_left = [n for n in os.listdir(c.dest) if n.endswith((".comprobando", ".tmp", ".partial"))]
        if dest_left:
            problems.append("destination leftovers after the next run: %s" % dest_left)
        state_left = [n for n in os.listdir(c.state) if n.endswith(".tmp")]
        if state_left:
            problems.append("state directory leftovers after the next run: %s" % state_left)
        self.check_archives(c, problems)

    def kill_ahora(self):
        with self.clinic() as c:
            self.seed_history(c)
            argv, env = [c.native, "ahora"], c.env()
            points, total = self.kill_points(argv, env, self.args.kills, AHORA_PHASES)
            self.reset_history(c)
            duration = self.shortest(lambda: (self.reset_history(c), c.run("ahora")))
            plan = [("strace", p) for p in points] + [("random", self.rnd.uniform(0.0, duration * 0.95))
                                                       for _ in range(self.args.random)]
            for kind, how in plan:
                self.reset_history(c)
                with open(os.path.join(c.state, "estado.json")) as f:
                    before = json.load(f)
                killed, _ = self.run_killed(argv, env, point=how if kind == "strace" else None,
                                            delay=how if kind == "random" else None)
                case = "ahora %s" % ("%s #%d" % how if kind == "strace" else "%.2f s" % how)
                if not killed:
                    self.report("kill", case, "sin matar", [], "the run ended before the point")
                    continue
                phase = self.ahora_phase(c, before)
                problems = []
                st = self.state_file(os.path.join(c.state, "estado.json"), [])
                was_marked = bool(st and st.get("status") == "en_curso")
                self.check_ahora_after_kill(c, problems)
                self.check_ahora_recovery(c, was_marked, problems)
                self.report("kill", case, phase, problems)

    # --- kill: restaurar-prueba -------------------------------------------------------------

    def restore_phase(self, out):
        if "Probando la copia" not in out:
            return "inicio"
        if "GELITE.bak descifrado" not in out:
            return "descifrado"
        if "restaurada como" not in out:
            return "RESTORE"
        if "PagoCli" not in out:
            return "recuento"
        if "Base de prueba" not in out:
            return "borrado"
        if "RESULTADO" not in out:
            return "VERIFYONLY"
        return "final"

    def scratch_exists(self, c):
        return SCRATCH.lower() in [d["name"].lower() for d in c.srv.state()["databases"]]

    def kill_restore(self):
        with self.clinic() as c:
            self.seed_history(c)
            argv, env = [c.native, "restaurar-prueba"], c.env()
            points, total = self.kill_points(argv, env, self.args.kills, RESTORE_PHASES)
            duration = self.shortest(lambda: c.run("restaurar-prueba"))
            plan = [("strace", p) for p in points] + [("random", self.rnd.uniform(0.0, duration * 0.95))
                                                       for _ in range(self.args.random)]
            prueba = os.path.join(c.state, "prueba.json")
            for kind, how in plan:
                killed, out = self.run_killed(argv, env, point=how if kind == "strace" else None,
                                              delay=how if kind == "random" else None)
                case = "restaurar-prueba %s" % ("%s #%d" % how if kind == "strace" else "%.2f s" % how)
                if not killed:
                    self.report("kill", case, "sin matar", [], "the test ended before the point")
                    continue
                phase = self.restore_phase(out)
                problems = []
                self.check_after_restore_kill(c, prueba, problems)
                self.report("kill", case, phase, problems)

    def check_after_restore_kill(self, c, prueba, problems):
        """After a killed restore test: the state as it was left, then a next test that passes
        and leaves neither the scratch database nor anything in staging."""
        self.state_file(prueba, problems)
        self.check_archives(c, problems)
        if not [d for d in c.srv.state()["databases"] if d["name"] == "GELITE"]:
            problems.append("the live database is gone")
        r = c.run("restaurar-prueba")
        if r.returncode != 0 or "RESULTADO: la copia se puede restaurar" not in r.stdout:
            problems.append("the next test failed (%d): %s" % (r.returncode, r.stdout.strip()[-300:]))
        res = self.state_file(prueba, problems)
        if not res or res.get("ok") is not True:
            problems.append("prueba.json after the next test: %r" % res)
        if self.scratch_exists(c):
            problems.append("the scratch database is still there after the next test")
        left = os.listdir(c.staging)
        if left:
            problems.append("staging leftovers after the next test: %s" % left)

    # --- kill: configurar ------------------------------------------------------------------

    def setup_env(self, c):
        records = os.path.join(c.root, "herramientas")
        env = c.env(**util.fake_tools_env(records))
        env.update({"USERDOMAIN": "RECEPCION", "COPIA_CONTRASENA": PASSWORD})
        return env

    def setup_phase(self, out):
        if "Conectando" not in out:
            return "inicio"
        if "Bases de datos a copiar" not in out:
            return "conexión"
        if "OK: usuario" not in out:
            return "usuario"
        if "Configuración guardada" not in out:
            return "carpetas/config"
        if "Siguiente paso" not in out:
            return "tarea"
        return "final"

    def kill_setup(self):
        with self.clinic() as c:
            env = self.setup_env(c)
            argv = [c.native, "configurar", "--servidor", c.server_text, "--retencion", RETENTION]
            # A working backup first: setup run once, then one good backup.
            r = subprocess.run(argv, env=env, capture_output=True, text=True, cwd=c.root)
            if r.returncode != 0:
                raise RuntimeError("setup failed: " + r.stdout + r.stderr)
            self.seed_history(c)
            self.reset_history(c)
            points, total = self.kill_points(argv, env, self.args.kills, SETUP_PHASES, cwd=c.root)
            duration = self.shortest(lambda: subprocess.run(argv, env=env, capture_output=True, cwd=c.root))
            plan = [("strace", p) for p in points] + [("random", self.rnd.uniform(0.0, duration * 0.95))
                                                       for _ in range(self.args.random)]
            for kind, how in plan:
                self.reset_history(c)
                killed, out = self.run_killed(argv, env, point=how if kind == "strace" else None,
                                              delay=how if kind == "random" else None, cwd=c.root)
                case = "configurar %s" % ("%s #%d" % how if kind == "strace" else "%.2f s" % how)
                if not killed:
                    self.report("kill", case, "sin matar", [], "setup ended before the point")
                    continue
                phase = self.setup_phase(out)
                problems = []
                self.check_after_setup_kill(
                    c, lambda: subprocess.run(argv, env=env, capture_output=True, text=True, cwd=c.root), problems)
                self.report("kill", case, phase, problems)

    def check_after_setup_kill(self, c, setup, problems, after_setup=lambda problems: None):
        """After a killed setup: the configuration still there and the backup still working,
        then a next setup (run by setup()) that succeeds, leaves no temporary files and keeps
        the backup working; after_setup adds the checks of one build before that backup."""
        cfg = self.check_config(c, problems)
        if cfg is None and not problems:
            problems.append("config.json lost")
        # The backup that worked before must still work.
        b = c.run("ahora")
        if b.returncode != 0:
            problems.append("the nightly backup broke: " + (self.state_file(
                os.path.join(c.state, "estado.json"), []) or {}).get("error", "?"))
        r = setup()
        if r.returncode != 0:
            problems.append("the next setup failed (%d): %s" % (r.returncode, r.stdout.strip()[-300:]))
        left = [n for n in os.listdir(c.state) if n.endswith(".tmp")]
        if left:
            problems.append("state directory leftovers after the next setup: %s" % left)
        after_setup(problems)
        b = c.run("ahora")
        if b.returncode != 0:
            problems.append("the backup after the next setup failed: " + c.log()[-300:])

    # --- disk full ---------------------------------------------------------------------------

    DISK_CASES = {
        # name: (mounted folder, tmpfs size, template bytes, incompressible, command)
        "staging full during BACKUP": ("staging", "1m", 3 << 20, False, "ahora"),
        "staging full while compressing": ("staging", "3m", 2 << 20, True, "ahora"),
        "staging full while writing the archive": ("staging", "4m", 2 << 20, True, "ahora"),
        "destination full during the move": ("dest", "1m", 2 << 20, True, "ahora"),
        "staging full during the restore test": ("staging", "1m", 2 << 20, True, "restaurar-prueba"),
    }

    def disk(self):
        for name in self.DISK_CASES:
            r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-m",
                                "tests.faults.campaign", "--disk-case", name], capture_output=True, text=True,
                               cwd=util.ROOT, timeout=600)
            try:
                res = json.loads(r.stdout.strip().splitlines()[-1])
            except (IndexError, ValueError):
                res = {"problems": ["the case did not run: " + (r.stderr or r.stdout)[-500:]], "outcome": ""}
            self.report("disk", name, self.DISK_CASES[name][0], res["problems"], res["outcome"])

    def disk_case(self, name):
        """Runs inside a private mount namespace; prints the result as JSON."""
        where, size, tbytes, random_bytes, command = self.DISK_CASES[name]
        template = os.path.join(self.work, "disco.bin")
        if random_bytes:
            with open(template, "wb") as f:
                f.write(random.Random(5).randbytes(tbytes))
        else:
            backup_like(template, tbytes)
        problems = []
        sc = gesden_scenario(databases=("GELITE",), template=template)
        with Clinic(sc, zip_password=PASSWORD, retention=RETENTION) as c:
            if command == "restaurar-prueba":
                r = c.run("ahora")
                if r.returncode != 0:
                    raise RuntimeError("backup failed: " + c.log())
            folder = c.staging if where == "staging" else c.dest
            os.makedirs(folder, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder], check=True)
            if command == "ahora":
                # Old archives, small enough for the full disk: any archive of the password stands for them.
                self.good_archive = os.path.join(self.work, "buena.zip")
                backup_like(os.path.join(self.work, "x"), 10)
                subprocess.run(["7z", "a", "-tzip", "-mem=AES256", "-p" + PASSWORD, self.good_archive,
                                os.path.join(self.work, "x")], capture_output=True, check=True)
                self.reset_history(c)
            try:
                outcome = self.run_that_must_fail(c, command, problems)
                left = [n for n in os.listdir(c.staging) if n != "lost+found"]
                if left:
                    problems.append("staging not cleaned: %s" % left)
            finally:
                subprocess.run(["umount", folder], check=False)
            if command == "ahora":
                r = c.run("ahora")
                if r.returncode != 0:
                    problems.append("the run with room again failed: " + c.log()[-300:])
        print(json.dumps({"problems": problems, "outcome": outcome[:200]}))

    def run_that_must_fail(self, c, command, problems):
        """Runs command in a clinic where it must fail (a full disk): exit status 1, no success
        claimed, the failure recorded, no new archive under a final name; returns what it said."""
        log_before = c.log()
        r = c.run(command)
        out = r.stdout + c.log()[len(log_before):]
        if r.returncode != 1:
            problems.append("exit status %d, not 1" % r.returncode)
        if "RESULTADO: la copia se puede restaurar" in out or "copia ok" in out:
            problems.append("success claimed")
        if command != "ahora":
            if self.scratch_exists(c):
                problems.append("the scratch database is left")
            return ([l.strip() for l in r.stdout.splitlines() if "ERROR" in l] or [r.stdout.strip()[-200:]])[0]
        st = self.check_status(c, problems)
        if not st or st.get("status") != "error" or not st.get("error"):
            problems.append("estado.json does not record the failure: %r" % st)
        self.check_archives(c, problems)
        finals = [n for n in os.listdir(c.dest) if FINAL.match(n) and n not in OLD]
        if finals:
            problems.append("a new archive under its final name: %s" % finals)
        dest_left = [n for n in os.listdir(c.dest) if not FINAL.match(n)]
        if dest_left:
            problems.append("destination leftovers: %s" % dest_left)
        return (st or {}).get("error", "")

    # --- connection dropped -------------------------------------------------------------------

    DROPS = [
        ("ahora", "BACKUP of the second database", {"statement": "^BACKUP DATABASE", "database": "GDOC"}),
        ("restaurar-prueba", "RESTORE", {"statement": "^RESTORE DATABASE"}),
        ("restaurar-prueba", "row count of the copy", {"statement": "^SELECT COUNT_BIG", "database": SCRATCH}),
        ("restaurar-prueba", "row count of the live database", {"statement": "^SELECT COUNT_BIG",
                                                                "database": "GELITE"}),
        ("restaurar-prueba", "drop of the scratch database", {"statement": "^ALTER DATABASE"}),
        ("restaurar-prueba", "RESTORE VERIFYONLY", {"statement": "^RESTORE VERIFYONLY"}),
        ("configurar", "the login statement", {"statement": "^IF SUSER_ID"}),
        ("configurar", "the rights check of the login", {"statement": "^USE ", "login": LOGIN}),
    ]

    def drop(self):
        for command, what, rule in self.DROPS:
            rule = dict(rule, action="drop", times=1)
            if command == "restaurar-prueba":
                rule["login"] = WINDOWS_USER  # not the backup run before it
            problems = []
            with self.clinic(failures=[rule]) as c:
                if command == "configurar":
                    env = self.setup_env(c)
                    argv = [c.native, "configurar", "--servidor", c.server_text, "--retencion", RETENTION]
                    r = subprocess.run(argv, env=env, capture_output=True, text=True, cwd=c.root)
                    outcome = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
                    if r.returncode != 1 or "ERROR" not in r.stdout:
                        problems.append("setup: exit %d, %s" % (r.returncode, r.stdout.strip()[-200:]))
                    self.check_config(c, problems)
                    b = c.run("ahora")
                    if b.returncode != 0:
                        problems.append("the backup broke after the dropped setup: " + c.log()[-300:])
                    r = subprocess.run(argv, env=env, capture_output=True, text=True, cwd=c.root)
                    if r.returncode != 0:
                        problems.append("the next setup failed: " + r.stdout[-300:])
                elif command == "ahora":
                    self.good_archive = None
                    r = c.run("ahora")
                    st = self.check_status(c, problems)
                    outcome = (st or {}).get("error", "")
                    if r.returncode != 1 or not st or st.get("status") != "error":
                        problems.append("exit %d, estado %r" % (r.returncode, st))
                    if "sin_conexion" not in outcome:
                        problems.append("the error does not say the connection was lost")
                    left = os.listdir(c.staging)
                    if left:
                        problems.append("staging not cleaned: %s" % left)
                    if [n for n in os.listdir(c.dest)]:
                        problems.append("something was left in the destination: %s" % os.listdir(c.dest))
                    r = c.run("ahora")
                    if r.returncode != 0:
                        problems.append("the next run failed: " + c.log()[-300:])
                else:
                    if c.run("ahora").returncode != 0:
                        raise RuntimeError("backup failed: " + c.log())
                    outcome = self.restore_drop(c, problems)
            self.report("drop", "%s: %s" % (command, what), command, problems, outcome[:120])

    def restore_drop(self, c, problems):
        r = c.run("restaurar-prueba")
        outcome = " / ".join(l.strip() for l in r.stdout.splitlines() if "ERROR" in l or "FALL" in l)
        if r.returncode != 1 or "RESULTADO: la prueba de restauración FALLÓ" not in r.stdout:
            problems.append("exit %d: %s" % (r.returncode, r.stdout.strip()[-300:]))
        if "RESULTADO: la copia se puede restaurar" in r.stdout:
            problems.append("success claimed")
        res = self.state_file(os.path.join(c.state, "prueba.json"), problems)
        if res is not None and res.get("ok") is not False:
            problems.append("prueba.json: %r" % res)
        left = [n for n in os.listdir(c.staging) if n.startswith("prueba-")]
        if left:
            problems.append("decrypted backups left: %s" % left)
        r = c.run("restaurar-prueba")
        if r.returncode != 0:
            problems.append("the next test failed: " + r.stdout[-300:])
        if self.scratch_exists(c):
            problems.append("the scratch database is left after the next test")
        if os.listdir(c.staging):
            problems.append("staging not cleaned after the next test: %s" % os.listdir(c.staging))
        return outcome

    # --- damaged archives ---------------------------------------------------------------------

    def regions(self, data):
        """(name, offset) of one byte in each region of the archive's first entry and directory."""
        end = data.rfind(b"PK\x05\x06")
        count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
        nlen, xlen = struct.unpack_from("<HH", data, 26)
        start = 30 + nlen + xlen
        csize = struct.unpack_from("<I", data, 18)[0]
        out = [("local header signature", 0), ("local header: method", 8), ("local header: name length", 26),
               ("local header: name", 30), ("local header: AES extra", 30 + nlen + 8),
               ("salt", start + 3), ("password verifier", start + 16), ("encrypted data: start", start + 18),
               ("encrypted data: middle", start + 18 + (csize - 28) // 2),
               ("encrypted data: last byte", start + csize - 11), ("authentication code", start + csize - 5),
               ("central directory: signature", cd_offset), ("central directory: method", cd_offset + 10),
               ("central directory: compressed size", cd_offset + 20),
               ("central directory: size", cd_offset + 24),
               ("central directory: name length", cd_offset + 28),
               ("central directory: extra length", cd_offset + 30),
               ("central directory: local header offset", cd_offset + 42),
               ("central directory: name", cd_offset + 46),
               ("central directory: AES strength", cd_offset + 46 + struct.unpack_from("<H", data, cd_offset + 28)[0] + 8),
               ("end record: entry count", end + 10), ("end record: directory size", end + 12),
               ("end record: directory offset", end + 16), ("end record: comment length", end + 20)]
        return out

    def damage(self):
        with self.clinic() as c:
            self.seed_history(c)
            with open(self.good_archive, "rb") as f:
                good = f.read()
            cases = []
            for what, off in self.regions(good):
                for mask in (0x01, 0x80):
                    b = bytearray(good)
                    b[off] ^= mask
                    cases.append(("flip %s (^%02x)" % (what, mask), bytes(b), True))
            for n in (0, 10, 21, len(good) // 3, len(good) // 2, len(good) - 23, len(good) - 1):
                cases.append(("truncated to %d bytes" % n, good[:n], False))
            for what, data, _ in cases:
                path = os.path.join(self.work, "danada.zip")
                with open(path, "wb") as f:
                    f.write(data)
                problems = []
                r = c.run("restaurar-prueba", "--archivo", path)
                passed = r.returncode == 0
                if r.returncode not in (0, 1) or r.stderr:
                    problems.append("exit %d, stderr %r" % (r.returncode, r.stderr[-200:]))
                if passed:
                    # Accepted only when the bytes the restore saw were authentic: the same
                    # database backups as in the good archive.
                    x = subprocess.run(["7z", "t", "-p" + PASSWORD, path], capture_output=True, text=True)
                    if x.returncode != 0 and "encrypted data" in what:
                        problems.append("accepted damaged encrypted data")
                self.check_restore_clean(c, problems)
                outcome = "passed" if passed else (
                    [l.strip() for l in r.stdout.splitlines() if "ERROR" in l or "FALL" in l] or ["?"])[0]
                self.report("damage", what, "restaurar-prueba", problems, outcome[:110])
            # A wrong password.
            c.zip_password = "otra-contraseña-larga"
            c.write_config()
            r = c.run("restaurar-prueba", "--archivo", self.good_archive)
            problems = [] if r.returncode == 1 and "contraseña incorrecta" in r.stdout else ["exit %d: %s" % (
                r.returncode, r.stdout[-200:])]
            self.check_restore_clean(c, problems)
            self.report("damage", "wrong password", "restaurar-prueba", problems, r.stdout.strip().splitlines()[-1])
            c.zip_password = PASSWORD
            c.write_config()
            # Entry names that try to leave the staging folder, alone in the archive.
            bak = os.path.join(self.work, "GELITE.bak")
            x = subprocess.run(["7z", "e", "-y", "-o" + self.work, "-p" + PASSWORD, self.good_archive, "GELITE.bak"],
                               capture_output=True)
            for name in ("..\\GELITE.bak", "..\\..\\Windows\\GELITE.bak", "C:\\GELITE.bak", "C:GELITE.bak",
                         "\\\\servidor\\c$\\GELITE.bak", "GELITE.bak\\..\\..\\x.bak", "GELITE:flujo.bak"):
                path = os.path.join(self.work, "hostil.zip")
                if os.path.exists(path):
                    os.remove(path)
                subprocess.run([os.path.join(util.ROOT, "build", "native", "arcadel_zipwrite"), path,
                                "%s=%s" % (name, bak)], input=PASSWORD + "\n", text=True, check=True)
                before = set(self.all_files(c.root))
                r = c.run("restaurar-prueba", "--archivo", path)
                problems = []
                if r.returncode != 1 or "nombre no válido" not in r.stdout:
                    problems.append("exit %d: %s" % (r.returncode, r.stdout[-200:]))
                new = set(self.all_files(c.root)) - before - {os.path.join(c.state, "prueba.json"),
                                                               os.path.join(c.state, "copia.log")}
                if new:
                    problems.append("files written: %s" % sorted(new))
                self.check_restore_clean(c, problems)
                self.report("damage", "entry name %r" % name, "restaurar-prueba", problems,
                            r.stdout.strip().splitlines()[1].strip()[:100])

    def all_files(self, root):
        return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names]

    def check_restore_clean(self, c, problems):
        left = os.listdir(c.staging) if os.path.isdir(c.staging) else []
        if left:
            problems.append("staging not cleaned: %s" % left)
        if self.scratch_exists(c):
            problems.append("the scratch database is left")

    # --- figures ------------------------------------------------------------------------------

    def summary(self):
        print()
        print("Figures")
        kills = [r for r in self.results if r["part"] == "kill"]
        by_cmd = {}
        for r in kills:
            cmd = r["case"].split(" ")[0]
            s = by_cmd.setdefault(cmd, {"tried": 0, "killed": 0, "bad": 0, "phases": {}})
            s["tried"] += 1
            if r["phase"] != "sin matar":
                s["killed"] += 1
                s["phases"][r["phase"]] = s["phases"].get(r["phase"], 0) + 1
            if r["problems"]:
                s["bad"] += 1
        for cmd, s in by_cmd.items():
            print("  kill %-17s points tried %3d, killed %3d, inconsistent %d; by phase: %s" % (
                cmd, s["tried"], s["killed"], s["bad"], ", ".join("%s %d" % kv for kv in s["phases"].items())))
        for part in ("disk", "lock", "drop", "damage"):
            rs = [r for r in self.results if r["part"] == part]
            if rs:
                print("  %-6s cases %3d, inconsistent %d" % (part, len(rs), sum(1 for r in rs if r["problems"])))
        bad = [r for r in self.results if r["problems"]]
        lost = sum(1 for r in self.results for p in r["problems"] if p.startswith("verified archive lost"))
        print("  inconsistent states in all: %d; verified archives lost: %d" % (len(bad), lost))
        return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--windows", action="store_true", help="arcadel.exe under Wine (tests/faults/windows.py)")
    ap.add_argument("--kills", type=int, help="kill points per command (native: strace points, about 56; "
                                              "Windows: random moments, 30, per layout for ahora)")
    ap.add_argument("--random", type=int, default=12, help="random kill moments per command (native)")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--only", nargs="*", help="kill disk drop damage (native), kill disk lock (Windows)")
    ap.add_argument("--commands", nargs="*", default=["ahora", "restaurar-prueba", "configurar"])
    ap.add_argument("--template-mib", type=int, default=8, help="size of each database backup (Windows)")
    ap.add_argument("--disk-case")
    args = ap.parse_args()
    if args.windows:
        args.kills = 30 if args.kills is None else args.kills
        args.only = args.only or ["kill", "disk", "lock"]
        from tests.faults import windows
        return windows.main(args)
    args.kills = 56 if args.kills is None else args.kills
    args.only = args.only or ["kill", "disk", "drop", "damage"]
    camp = Campaign(args)
    try:
        if args.disk_case:
            camp.disk_case(args.disk_case)
            return 0
        if "kill" in args.only:
            for cmd in args.commands:
                {"ahora": camp.kill_ahora, "restaurar-prueba": camp.kill_restore,
                 "configurar": camp.kill_setup}[cmd]()
        if "disk" in args.only:
            camp.disk()
        if "drop" in args.only:
            camp.drop()
        if "damage" in args.only:
            camp.damage()
        return camp.summary()
    finally:
        camp.close()


if __name__ == "__main__":
    sys.exit(main())

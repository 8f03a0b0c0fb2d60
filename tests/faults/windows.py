"""The fault campaign for the Windows build: arcadel.exe under Wine against the test SQL Server.

    python3 -m tests.faults.campaign --windows [--kills N] [--only kill disk lock] [--seed S]

Parts:
  kill    "ahora" (its destination on the same drive, and on another drive, where the move
          is a copy), "restaurar-prueba" and "configurar" killed at random moments spread
          over their phases, as a power cut ends them: the Wine server is stopped, the
          program's Wine process gets SIGKILL, then the server and every other process of
          the prefix. The state is checked as the native campaign checks it, then the same
          command runs again and must recover and succeed.
  disk    the staging folder on D: and the destination on E:, both small tmpfs mounts that
          Wine sees as drive letters, filled during BACKUP, compression, the archive, the
          move and the restore test's decryption; then the mount grows and the same command
          must succeed.
  lock    a Windows process holds a file open without delete sharing (as an antivirus
          does) for 1 s and for 10 s: the new archive during the check and the renames,
          estado.json, an old archive during pruning, a database backup, the restore
          test's decrypted backup.

Runs in a private mount namespace (the tmpfs mounts end with it) with a Wine prefix of its
own, build/windows/wineprefix-faults."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

from tests.e2e import names as archive_names
from tests.e2e import util
from tests.e2e import wineclinic
from tests.e2e.clinic import backup_like, gesden_scenario
from tests.e2e.wineclinic import WIN_STATE, WineClinic
from tests.faults.campaign import FINAL, OLD, PASSWORD, RETENTION, Campaign

PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix-faults")
DRIVE_C = os.path.join(PREFIX, "drive_c")
STATE = os.path.join(DRIVE_C, "ProgramData", "Arcadel")
DOSDEVICES = os.path.join(PREFIX, "dosdevices")
WINESERVER = util.WINESERVER

AHORA = ["inicio", "BACKUP", "empaquetado", "traslado", "comprobación", "retención", "fin"]
RESTORE = ["inicio", "descifrado", "RESTORE", "recuento", "borrado", "VERIFYONLY", "final"]
SETUP = ["inicio", "conexión", "usuario", "carpetas/config", "tarea", "final"]


def wine_env(**extra):
    return wineclinic.wine_env(PREFIX, **extra)


def wineserver(*options):
    subprocess.run([WINESERVER] + list(options), env=wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=120)


def prefix_processes():
    """The processes of this prefix: the Wine server and every Windows process it runs."""
    mark = ("WINEPREFIX=" + PREFIX).encode() + b"\0"
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if mark in f.read() + b"\0":
                    pids.append(int(name))
        except OSError:
            pass
    return pids


def freeze_wineserver():
    """Stops the Wine server where it is: a program killed now leaves its handles open and
    its delete-on-close files (the run lock) on the disk, as a power cut does."""
    for pid in prefix_processes():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"wineserver" in f.read().split(b"\0")[0]:
                    os.kill(pid, signal.SIGSTOP)
        except (OSError, ProcessLookupError):
            pass


def power_cut():
    """Every process of the prefix ends at once, the Wine server with them."""
    for _ in range(50):
        pids = prefix_processes()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    raise RuntimeError("processes of the Wine prefix survive: %s" % prefix_processes())


# A real server takes its time over these statements; the kills land inside them too.
SERVER_WORK = [{"statement": "^BACKUP DATABASE", "action": "delay", "seconds": 0.5},
               {"statement": "^RESTORE DATABASE", "action": "delay", "seconds": 0.5},
               {"statement": "^RESTORE VERIFYONLY", "action": "delay", "seconds": 0.3},
               {"statement": "^IF SUSER_ID", "action": "delay", "seconds": 0.3}]


class WindowsCampaign(Campaign):
    def __init__(self, args):
        super().__init__(args)
        self.template = os.path.join(self.work, "plantilla.bin")
        backup_like(self.template, args.template_mib << 20)
        self.mounts = []
        self.drives = {"C": DRIVE_C}
        for letter in "DE":
            folder = os.path.join(self.work, "unidad-" + letter)
            os.makedirs(folder)
            self.drives[letter] = folder

    # --- the Wine machine ---------------------------------------------------------------------

    def prepare(self):
        """The prefix made once; drives D: and E: lead to this campaign's folders."""
        power_cut()
        if not os.path.isdir(DRIVE_C):
            r = wineclinic.wine(["cmd", "/c", "exit"], wine_env(), timeout=600)
            if not os.path.isdir(DRIVE_C):
                raise RuntimeError("the Wine prefix was not made: " + r.stderr[-500:])
        for letter in "de":
            link = os.path.join(DOSDEVICES, letter + ":")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(self.drives[letter.upper()], link)
        # One Wine server between the cuts, instead of one started for each run.
        wineserver("-p30")

    def close(self):
        power_cut()
        for point in reversed(self.mounts):
            subprocess.run(["umount", "-l", point], capture_output=True)
        for letter in "de":
            link = os.path.join(DOSDEVICES, letter + ":")
            if os.path.islink(link):
                os.remove(link)
        super().close()

    def mount(self, letter, size):
        point = self.drives[letter]
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", point], check=True)
        self.mounts.append(point)

    def remount(self, letter, size):
        subprocess.run(["mount", "-o", "remount,size=" + size, self.drives[letter]], check=True)

    def umount(self, letter):
        point = self.drives[letter]
        power_cut()  # Wine keeps nothing open there
        subprocess.run(["umount", point], check=True)
        self.mounts.remove(point)

    # --- a clinic with an archive history -------------------------------------------------

    def clinic(self, databases=("GELITE", "GDOC"), template=None, **kw):
        sc = gesden_scenario(databases=databases, template=template or self.template,
                             failures=kw.pop("failures", ()),
                             extra_logins=wineclinic.WINDOWS_LOGINS)
        kw.setdefault("retention", RETENTION)
        drives = {k: v for k, v in self.drives.items() if k != "C"}
        return WineClinic(sc, PREFIX, drives, zip_password=PASSWORD, **kw)

    def seed_history(self, c):
        r = c.run("ahora")
        if r.returncode != 0:
            raise RuntimeError("the first run failed: " + c.log())
        self.good_archive = os.path.join(self.work, "buena.zip")
        shutil.copy(c.host(c.status()["archivo"]), self.good_archive)
        self.reset_history(c)

    def reset_history(self, c):
        super().reset_history(c)
        status = {"at": "2025-01-04T00:30:00", "status": "ok", "archivo": c.win_dest + "\\" + OLD[-1],
                  "verificada": True, "copias_guardadas": 4}
        with open(os.path.join(c.state, "estado.json"), "w") as f:
            json.dump(status, f, indent=2)

    # --- checks -----------------------------------------------------------------------------

    def check_status(self, c, problems):
        st = self.state_file(os.path.join(c.state, "estado.json"), problems)
        if st and st.get("status") == "ok":
            path = st.get("archivo", "")
            host = c.host(path) if len(path) > 3 and path[0].upper() in c.drives else path
            if not os.path.exists(host) or not self.archive_opens(host):
                problems.append("estado.json says ok for an archive that does not open: " + path)
        return st

    def check_ahora_recovery(self, c, was_marked, problems):
        super().check_ahora_recovery(c, was_marked, problems)
        self.check_state_dir(c, problems)

    def check_state_dir(self, c, problems):
        # The run lock is deleted when its last handle closes, unless the power went first.
        left = [n for n in os.listdir(c.state) if n == "copia.lock" or n == "tarea.xml"]
        if left:
            problems.append("state directory leftovers: %s" % left)

    # --- killing at a moment of a phase ------------------------------------------------------------

    def ahora_observe(self, c, before):
        def names(d):
            try:
                return os.listdir(d)
            except OSError:
                return []
        dest, staging = names(c.dest), names(c.staging)
        st = self.state_file(os.path.join(c.state, "estado.json"), [])
        if st is not None and st != before and st.get("status") != "en_curso":
            return "fin"
        if any(FINAL.match(n) and n not in OLD for n in dest):
            return "retención"
        if any(n.endswith(archive_names.UNCHECKED) for n in dest):
            return "comprobación"
        if any(n.endswith(archive_names.UNCHECKED + ".tmp") for n in dest):
            return "traslado"
        if any(n.endswith(archive_names.PARTIAL) for n in staging):
            return "empaquetado"
        if st is not None and st.get("status") == "en_curso":
            return "BACKUP"
        return "inicio"

    def output_observer(self, out_path, phase_of):
        def observe():
            try:
                with open(out_path, encoding="utf-8", errors="replace") as f:
                    return phase_of(f.read())
            except OSError:
                return phase_of("")
        return observe

    def timeline(self, start, observe, phases):
        """When each phase begins in a whole run (seconds from the start), by polling."""
        seen = {phases[0]: 0.0}
        p = start()
        t0 = time.monotonic()
        while p.poll() is None:
            ph = observe()
            seen.setdefault(ph, time.monotonic() - t0)
            time.sleep(0.002)
        seen.setdefault(observe(), time.monotonic() - t0)
        end = time.monotonic() - t0
        return seen, end, p.returncode

    def lengths(self, seen, end, phases):
        """Each seen phase's length: up to the next seen phase."""
        order = [ph for ph in phases if ph in seen]
        out = {}
        for i, ph in enumerate(order):
            nxt = seen[order[i + 1]] if i + 1 < len(order) else end
            out[ph] = max(0.0, nxt - seen[ph])
        return out

    def kill_at(self, start, observe, phases, target, delay):
        """Starts a run and kills it delay seconds after target began (or at once when the run
        went past it unseen); then the power cut. Returns (killed, phase at the kill)."""
        p = start()
        t0 = time.monotonic()
        began = None
        want = phases.index(target)
        ph = phases[0]
        while p.poll() is None:
            ph = observe()
            if began is None and phases.index(ph) >= want:
                began = time.monotonic() if phases.index(ph) == want else time.monotonic() - delay
            if target == phases[0]:
                began = t0
            if began is not None and time.monotonic() - began >= delay:
                break
            time.sleep(0.002)
        killed = p.poll() is None
        if killed:
            freeze_wineserver()
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
            ph = observe()  # what the kill left
        p.wait()
        power_cut()
        return killed, ph

    def series(self, name, start, observe, phases, prepare, check):
        """Times one whole run, then kills runs until --kills of them were killed: the phases
        taken in turn, each moment random within its phase (a moment the run outlived is
        drawn again from the earlier part of the phase). prepare() runs before each run;
        check(problems) after each kill and power cut."""
        prepare()
        seen, end, rc = self.timeline(start, observe, phases)
        if rc != 0:
            raise RuntimeError("the timed run of %s failed (%d)" % (name, rc))
        lengths = self.lengths(seen, end, phases)
        print("%s: phases %s" % (name, ", ".join("%s %.2f s" % kv for kv in lengths.items())), flush=True)
        usable = [ph for ph in phases[:-1] if lengths.get(ph, 0) > 0]
        killed = tries = slot = misses = 0
        while killed < self.args.kills and tries < 3 * self.args.kills:
            target = usable[slot % len(usable)]
            delay = self.rnd.uniform(0.0, lengths[target] * 0.95 * 0.5 ** misses)
            tries += 1
            prepare()
            done, phase = self.kill_at(start, observe, phases, target, delay)
            case = "%s %s+%.2f s" % (name, target, delay)
            if not done:
                self.report("kill", case, "sin matar", [], "the run ended before the moment")
                misses += 1
                if misses < 3:
                    continue
            else:
                killed += 1
                problems = []
                # What the power cut left of the run lock, which the system deletes on a clean end.
                lock = os.path.exists(os.path.join(STATE, "copia.lock"))
                check(problems)
                self.report("kill", case, phase, problems, "copia.lock left" if lock else "")
            slot += 1
            misses = 0

    # --- kill: ahora ---------------------------------------------------------------------------

    def kill_ahora_windows(self, layout):
        dest = "C:\\ProgramData\\Arcadel\\copias" if layout == "C:" else "E:\\copias"
        with self.clinic(dest=dest, failures=SERVER_WORK) as c:
            self.seed_history(c)
            log = os.path.join(self.work, "salida.txt")
            before = {}

            def prepare():
                self.reset_history(c)
                before["status"] = self.state_file(os.path.join(c.state, "estado.json"), [])

            def check(problems):
                st = self.state_file(os.path.join(c.state, "estado.json"), [])
                was_marked = bool(st and st.get("status") == "en_curso")
                self.check_ahora_after_kill(c, problems)
                self.check_ahora_recovery(c, was_marked, problems)

            self.series("ahora " + layout, lambda: c.popen("ahora", out=log),
                        lambda: self.ahora_observe(c, before["status"]), AHORA, prepare, check)

    # --- kill: restaurar-prueba -------------------------------------------------------------

    def kill_restore_windows(self):
        with self.clinic(failures=SERVER_WORK) as c:
            self.seed_history(c)
            if c.run("ahora").returncode != 0:
                raise RuntimeError("backup failed: " + c.log())
            out = os.path.join(self.work, "salida.txt")
            prueba = os.path.join(c.state, "prueba.json")

            def check(problems):
                self.check_after_restore_kill(c, prueba, problems)
                left = [n for n in os.listdir(c.state) if n.endswith(".tmp")]
                if left:
                    problems.append("state directory leftovers after the next test: %s" % left)
                self.check_state_dir(c, problems)

            self.series("restaurar-prueba", lambda: c.popen("restaurar-prueba", out=out),
                        self.output_observer(out, self.restore_phase), RESTORE, lambda: None, check)

    # --- kill: configurar ------------------------------------------------------------------

    def kill_setup_windows(self):
        with self.clinic(failures=SERVER_WORK) as c:
            out = os.path.join(self.work, "salida.txt")
            args = ["configurar", "--servidor", c.server_text, "--retencion", RETENTION, "--aviso", "100"]
            env = {"COPIA_CONTRASENA": PASSWORD}

            def setup():
                return c.run(*args, **env)

            r = setup()
            if r.returncode != 0:
                raise RuntimeError("setup failed: " + r.stdout + r.stderr[-500:])
            self.seed_history(c)

            def check(problems):
                self.check_after_setup_kill(c, setup, problems, lambda p: self.check_state_dir(c, p))

            self.series("configurar", lambda: c.popen(*args, out=out, **env),
                        self.output_observer(out, self.setup_phase), SETUP, lambda: self.reset_history(c), check)

    # --- disk full ---------------------------------------------------------------------------

    DISK_CASES = [
        # name, drive letter filled, tmpfs size, template bytes, incompressible, command
        ("staging full during BACKUP", "D", "1m", 3 << 20, False, "ahora"),
        ("staging full while compressing", "D", "3m", 2 << 20, True, "ahora"),
        ("staging full while writing the archive", "D", "4m", 2 << 20, True, "ahora"),
        ("destination full during the move", "E", "1m", 2 << 20, True, "ahora"),
        ("staging full during the restore test", "D", "1m", 2 << 20, True, "restaurar-prueba"),
    ]

    def disk_windows(self):
        for name, letter, size, tbytes, random_bytes, command in self.DISK_CASES:
            problems, outcome = [], ""
            try:
                outcome = self.disk_case_windows(letter, size, tbytes, random_bytes, command, problems)
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                problems.append("the case did not run: %s" % e)
            finally:
                if self.drives[letter] in self.mounts:
                    self.umount(letter)
            self.report("disk", name, letter + ":", problems, outcome[:120])

    def disk_case_windows(self, letter, size, tbytes, random_bytes, command, problems):
        template = os.path.join(self.work, "disco.bin")
        if random_bytes:
            with open(template, "wb") as f:
                f.write(self.rnd.randbytes(tbytes))
        else:
            backup_like(template, tbytes)
        with self.clinic(databases=("GELITE",), template=template, dest="E:\\copias",
                         staging="D:\\temporal") as c:
            if command == "restaurar-prueba":
                if c.run("ahora").returncode != 0:
                    raise RuntimeError("backup failed: " + c.log())
            folder = c.staging if letter == "D" else c.dest
            os.makedirs(folder, exist_ok=True)
            keep = os.path.join(self.work, "guardado")
            shutil.rmtree(keep, ignore_errors=True)
            shutil.copytree(folder, keep)  # the folder's content moves onto the small disk
            self.mount(letter, size)
            shutil.copytree(keep, folder, dirs_exist_ok=True)
            if command == "ahora":
                # Old archives small enough for the full disk: any archive of the password stands for them.
                self.good_archive = os.path.join(self.work, "buena.zip")
                if os.path.exists(self.good_archive):
                    os.remove(self.good_archive)
                backup_like(os.path.join(self.work, "x"), 10)
                subprocess.run(["7z", "a", "-tzip", "-mem=AES256", "-p" + PASSWORD, self.good_archive,
                                os.path.join(self.work, "x")], capture_output=True, check=True)
                self.reset_history(c)
            outcome = self.run_that_must_fail(c, command, problems)
            left = os.listdir(c.staging)
            if left:
                problems.append("staging not cleaned: %s" % left)
            # Room again, on the same disk with what the failed run left.
            self.remount(letter, "2g")  # the restore test asks for 512 MiB beyond its files
            r = c.run(command)
            if r.returncode != 0:
                problems.append("the run with room again failed: " + (c.log()[-300:] if command == "ahora"
                                                                        else r.stdout[-300:]))
            elif command == "ahora":
                self.check_status(c, problems)
                self.check_archives(c, problems)
            if os.listdir(c.staging):
                problems.append("staging not cleaned after the run with room: %s" % os.listdir(c.staging))
            return outcome

    # --- locked files ------------------------------------------------------------------------

    # name, layout of the destination, MiB per database backup, what is held, when the hold
    # begins, what must be gone before the hold's time starts running. Small backups keep the
    # check short, so that a hold of 1 s still lasts into the rename after it; the copy to
    # another drive is made longer, so that the holder catches its file.
    LOCK_CASES = [
        ("the archive being checked", "C:", 2, "{dest}\\*.comprobando", "", ""),
        ("the packed archive at its move", "C:", 2, "{staging}\\*.partial", "", "{staging}\\*.bak"),
        ("the copied archive at its rename (other drive)", "E:", 24, "{dest}\\*.comprobando.tmp", "", ""),
        ("estado.json during the check and the final record", "C:", 2, "{state}\\estado.json",
         "{dest}\\*.comprobando", ""),
        ("an old archive during pruning", "C:", 2, "{dest}\\" + OLD[0], "{dest}\\*.comprobando", ""),
        ("a database backup when it is deleted", "C:", 2, "{staging}\\GELITE-*.bak", "", ""),
        ("the restore test's decrypted backup", "C:", 2, "{staging}\\prueba-GELITE.bak", "", ""),
    ]

    def lock_windows(self):
        for name, layout, mib, hold, trigger, gone in self.LOCK_CASES:
            dest = "C:\\ProgramData\\Arcadel\\copias" if layout == "C:" else "E:\\copias"
            if layout == "E:":
                self.mount("E", "256m")  # another file system: the move is a copy
            try:
                template = os.path.join(self.work, "retenida.bin")
                backup_like(template, mib << 20)
                self.lock_cases(name, layout, dest, template, hold, trigger, gone)
            finally:
                if layout == "E:":
                    self.umount("E")

    def lock_cases(self, name, layout, dest, template, hold, trigger, gone):
        with self.clinic(dest=dest, template=template) as c:
            self.seed_history(c)
            names = {"dest": c.win_dest, "staging": c.win_staging, "state": WIN_STATE}
            for ms in (1000, 10000):
                # A file that lives a few milliseconds can slip past the holder's polling:
                # such a case is run again.
                for _ in range(3):
                    self.reset_history(c)
                    problems = []
                    outcome = self.lock_case(c, hold.format(**names), ms, trigger.format(**names),
                                             gone.format(**names), problems)
                    if not any(p.startswith("the file was never held") for p in problems):
                        break
                self.report("lock", "%s, %d s" % (name, ms // 1000), layout, problems, outcome[:150])

    def lock_case(self, c, hold, ms, trigger, gone, problems):
        if "prueba-" in hold:
            return self.lock_restore_case(c, hold, ms, problems)
        out = os.path.join(self.work, "retencion.txt")
        holder = c.hold(hold, ms, out, trigger, gone)
        try:
            log_before = c.log()
            r = c.run("ahora")
            new_log = c.log()[len(log_before):]
            left = os.listdir(c.staging)
            # A run that ended while the file was still held never waited for it.
            waited = holder.poll() is not None
            holder.wait(timeout=150)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
        with open(out, encoding="utf-8", errors="replace") as f:
            held = f.read()
        if "abierto" not in held:
            problems.append("the file was never held: %r" % held)
        st = self.check_status(c, problems)
        self.check_archives(c, problems)
        failed = [l[20:] for l in new_log.splitlines() if "FALLIDA" in l or "ERROR" in l]
        if r.returncode == 0:
            outcome = "ok" + ("" if waited else ", the run ended before the hold")
            if not st or st.get("status") != "ok" or not st.get("verificada"):
                problems.append("exit 0 without a verified ok: %r" % st)
        else:
            outcome = " / ".join(failed) or "exit %d" % r.returncode
            if not failed:
                problems.append("exit %d without an error in the log" % r.returncode)
            if st and st.get("status") == "ok":
                problems.append("estado.json says ok after a failed run")
        if ms <= 1000 and r.returncode != 0:
            problems.append("a short hold was not ridden out: " + outcome)
        if left:
            outcome += "; left in staging until the next run: %s" % left
        # Once the file is free, the next run succeeds and leaves nothing behind; an
        # archive that passed its check but kept its unchecked name is not thrown away.
        unnamed = st and st.get("verificada") and st.get("archivo", "").endswith(archive_names.UNCHECKED)
        log_before = c.log()
        self.check_ahora_recovery(c, False, problems)
        if unnamed and "la copia anterior estaba comprobada y ahora tiene su nombre" not in c.log()[len(log_before):]:
            problems.append("the verified archive %s was not given its name by the next run" % st["archivo"])
        return outcome

    def lock_restore_case(self, c, hold, ms, problems):
        """The restore test while its decrypted backup is held: the result stands, and no
        decrypted backup is left once the next test has run."""
        out = os.path.join(self.work, "retencion.txt")
        holder = c.hold(hold, ms, out)
        try:
            r = c.run("restaurar-prueba")
            left = os.listdir(c.staging)
            holder.wait(timeout=150)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
        with open(out, encoding="utf-8", errors="replace") as f:
            if "abierto" not in f.read():
                problems.append("the file was never held")
        if r.returncode != 0 or "RESULTADO: la copia se puede restaurar" not in r.stdout:
            problems.append("the test failed (%d): %s" % (r.returncode, r.stdout.strip()[-300:]))
        outcome = "ok" + (", left until the next run: %s" % left if left else "")
        r = c.run("restaurar-prueba")
        if r.returncode != 0:
            problems.append("the next test failed (%d): %s" % (r.returncode, r.stdout.strip()[-300:]))
        if os.listdir(c.staging):
            problems.append("staging leftovers after the next test: %s" % os.listdir(c.staging))
        if self.scratch_exists(c):
            problems.append("the scratch database is left")
        return outcome


def main(args):
    # The mounts live in a mount namespace of their own, and end with it whatever happens.
    if os.environ.get("ARCADEL_FAULTS_NAMESPACE") != "1":
        if os.geteuid() != 0:
            print("the Windows campaign mounts tmpfs drives: run it as root", file=sys.stderr)
            return 2
        power_cut()  # a Wine server outside the namespace would not see its mounts
        env = dict(os.environ, ARCADEL_FAULTS_NAMESPACE="1")
        return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-m",
                               "tests.faults.campaign"] + sys.argv[1:], env=env, cwd=util.ROOT).returncode
    camp = WindowsCampaign(args)
    try:
        camp.prepare()
        if "kill" in args.only:
            for cmd in args.commands:
                if cmd == "ahora":
                    camp.kill_ahora_windows("C:")
                    camp.mount("E", "256m")
                    try:
                        camp.kill_ahora_windows("E:")
                    finally:
                        camp.umount("E")
                elif cmd == "restaurar-prueba":
                    camp.kill_restore_windows()
                elif cmd == "configurar":
                    camp.kill_setup_windows()
        if "disk" in args.only:
            camp.disk_windows()
        if "lock" in args.only:
            camp.lock_windows()
        return camp.summary()
    finally:
        camp.close()

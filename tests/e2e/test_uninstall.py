"""Uninstall ("arcadel desinstalar") end to end: the real program after a real
installation (setup, first backup, restore test, uninstall entry) against the
test SQL Server, with the fake tools of tests/fakes first on PATH and the
registry stand-in in a folder of the clinic; and the Windows build under Wine,
after an unattended installation there."""
import datetime
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import time
import unittest

from tests.e2e import test_installer, util
from tests.e2e.clinic import LOGIN, WINDOWS_USER, Clinic, gesden_scenario
from tests.e2e.terminal import Terminal
from tests.e2e.test_installer import ENTRY_KEY, PASSWORD, InstallClinic
from tests.e2e import names as archive_names

SCRATCH = "GELITE_PRUEBA_COPIA"
# The installed program under Wine, and what the report adds when another copy uninstalls it.
INSTALLED = "C:\\Program Files\\Arcadel\\arcadel.exe"
OTHER_COPY = "(el programa que has abierto no se borra)"
PLANTED = ("ping.bat", "cmd.bat", "del.bat")

WIDTH, COLUMN = 80, 55  # the console's columns; where results start
SEARCHING = "Buscando SQL Server…\n"
HEADER = "Arcadel: desinstalación\n"
DONE = ("Listo. Gesden no se ha tocado. Las copias que ya había siguen en su carpeta (y\n"
        "en Google Drive, si la sincronizabas): guarda la contraseña de las copias, la\n"
        "necesitarás para abrirlas.\n")


def fill(paragraph):
    """A paragraph of the report as the console's width wraps it."""
    return textwrap.fill(paragraph, WIDTH, break_on_hyphens=False, break_long_words=False) + "\n"


def done_deleted(count):
    """The closing paragraph of a run that deleted count archives."""
    deleted = "Se ha borrado la única copia" if count == 1 else "Se han borrado las %d copias" % count
    return fill("Listo. Gesden no se ha tocado. %s de su carpeta (--borrar-copias); si la carpeta se sincronizaba con "
                "Google Drive, allí también se borran y quedan un tiempo en su papelera." % deleted)


FAILED = "Terminó con errores (arriba). Se puede volver a ejecutar sin riesgo.\n"
AGAIN = "se mantiene, para volver a desinstalar"
FILES_AGAIN = "se mantienen, para volver a desinstalar"
SCRIPT = "quitar-acceso-arcadel.sql"
KEPT = "se conservan (%d). Para abrirlas hace falta la contraseña de las copias (tu técnico las abre con 7-Zip)"
LATER = "se borra en unos segundos, al cerrar este programa"
NOT_CHECKED = "no comprobado (no queda configuración; usa --servidor para comprobarlo)"
PAUSE = "\nPulsa Intro para cerrar esta ventana.\n"

TASK, ENTRY, ACCESS, SCRATCH_DB, FILES, PROGRAM = (
    "Tarea de cada noche", "Entrada en Configuración › Aplicaciones", "Acceso de copias a Gesden",
    "Base de prueba de restauración", "Archivos de Arcadel en este ordenador", "El programa Arcadel y su carpeta")


def separator_cut(word, room):
    cut = max(word.rfind("/", 0, room), word.rfind("\\", 0, room))
    return cut + 1


def wrap(text, width):
    """Words in lines of at most width; a word too long for any line is cut after its last
    path separator that fits (else at the width), starting on the line before when a piece fits."""
    lines, cur = [], ""
    for word in text.split():
        if cur and len(cur) + 1 + len(word) <= width:
            cur += " " + word
            continue
        if cur and len(word) > width and len(cur) + 1 < width:
            cut = separator_cut(word, width - len(cur) - 1)
            cur, word = (cur + " " + word[:cut], word[cut:]) if cut else (cur, word)
        if cur:
            lines.append(cur)
        while len(word) > width:
            cut = separator_cut(word, width) or width
            lines.append(word[:cut])
            word = word[cut:]
        cur = word
    return lines + ([cur] if cur else [])


def line(what, result):
    """A report line: the thing padded to 52 code points (never cut), a blank, the result; when
    that is wider than the console, the result goes on under its column."""
    one = "  %s %s" % (what.ljust(52), result)
    if len(one) <= WIDTH:
        return one + "\n"
    rest = wrap(result, WIDTH - COLUMN)
    if len(what) <= 52:
        lines = ["  %s %s" % (what.ljust(52), rest.pop(0) if rest else "")]
    else:
        lines = [("  " if i == 0 else "    ") + w for i, w in enumerate(wrap(what, WIDTH - 4))]
    return "".join(l + "\n" for l in lines + [" " * COLUMN + r for r in rest])


def report(*steps, searching=True):
    """The report; searching: the run connects to SQL Server, and says so first."""
    return (SEARCHING if searching else "") + HEADER + "".join(line(w, r) for w, r in steps)


def unwrapped(text):
    """The report with each result's continuation lines joined to it by a blank."""
    return text.replace("\n" + " " * COLUMN, " ")


def assert_fits(test, text):
    for l in text.splitlines():
        test.assertLessEqual(len(l), WIDTH, l)


def wait_gone(path, seconds=20):
    end = time.monotonic() + seconds
    while os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.1)
    return not os.path.exists(path)


def scratch_database(staging, name=SCRATCH, db_id=9):
    """A scratch database that an interrupted restore test left behind, its
    files in the staging folder."""
    return {"name": name, "database_id": db_id, "tables": {"Pacientes": 1520},
            "files": [{"logical": "GELITE", "physical": os.path.join(staging, name + "_0.mdf"), "type": "D"},
                      {"logical": "GELITE_log", "physical": os.path.join(staging, name + "_1.ldf"), "type": "L"}]}


def restart_server(c, change):
    """Stops the clinic's test SQL Server, lets change edit its state (logins, databases...) and
    starts it again on the same port from that state."""
    c.srv.stop()
    path = c.srv.path("server-state.json")
    with open(path, encoding="utf-8") as f:
        state = json.load(f)
    change(state)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)
    c.srv.requested_port, c.srv.keep_state = c.srv.port, True
    c.srv.start()


def set_login_disabled(names, disabled):
    def change(state):
        for login in state["logins"]:
            if login["name"] in names:
                login["disabled"] = disabled
    return change


class UninstallClinic(InstallClinic):
    """A clinic whose runs find the fake tools first on PATH and the registry
    stand-in in the clinic's folder; the server has the backup login unless the
    scenario says otherwise."""

    def __init__(self, scenario=None, **kw):
        super().__init__(scenario if scenario is not None else gesden_scenario(), **kw)

    def entry_folder(self):
        return os.path.join(self.registry, *ENTRY_KEY)

    def program_copy(self, folder="programa"):
        """A copy of the program that is not the installed one (never the build's own)."""
        os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        return shutil.copy(util.NATIVE, os.path.join(self.root, folder, "arcadel"))

    def installed_copy(self):
        """The program as setup installs it in the program folder, with its windowless twin."""
        os.makedirs(self.programs, exist_ok=True)
        shutil.copy(util.NATIVE, os.path.join(self.programs, "arcadel-silent.exe"))
        return shutil.copy(util.NATIVE, os.path.join(self.programs, "arcadel.exe"))

    def uninstall_env(self, **env):
        """As from an elevated token unless ARCADEL_ELEVATED says otherwise."""
        return self.wizard_env(**dict({"ARCADEL_ELEVATED": "1"}, **env))

    def uninstall(self, exe, *args, stdin=None, **env):
        return subprocess.run([exe, "desinstalar"] + list(args), env=self.uninstall_env(**env), capture_output=True,
                              text=True, encoding="utf-8", input=stdin, timeout=180)

    def logins_seen(self):
        return self.srv.statements("login")

    def logins(self):
        return sorted(l["name"] for l in self.srv.state()["logins"])

    def users(self):
        """Database name -> the names of its users."""
        return {d["name"]: sorted(u["name"] for u in d["users"]) for d in self.srv.state()["databases"]}

    def databases_now(self):
        return [d["name"] for d in self.srv.state()["databases"]]

    def writes(self):
        """The statements that change something on the server."""
        return [s for s in self.srv.statements() if s.get("handler") in
                ("drop_user", "drop_login", "single_user", "drop_database", "login", "create_user")]

    def restart_server(self, change):
        restart_server(self, change)

    def write_archives(self, folder, names):
        os.makedirs(folder, exist_ok=True)
        for name in names:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"PK\x03\x04 copia")


class FullUninstallTest(unittest.TestCase):
    def test_install_uninstall_then_again(self):
        with UninstallClinic(gesden_scenario(backup_login=False)) as c:
            # Meanwhile, on a computer of its own: no configuration, and no server answering at
            # localhost\INFOMED (FreeTDS takes about 16 seconds to give up on it).
            other = os.path.join(c.root, "otro")
            os.makedirs(other)
            unchecked = subprocess.Popen(
                [c.native, "desinstalar", "--mantener-programa"],
                env=c.uninstall_env(ProgramData=os.path.join(other, "ProgramData"), HOME=other,
                                    FAKE_TOOLS_DIR=os.path.join(other, "herramientas"),
                                    ARCADEL_REGISTRY=os.path.join(other, "registro")),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
            self.addCleanup(unchecked.wait)
            self.addCleanup(unchecked.kill)

            # The installation: setup, the first backup, the restore test and the uninstall entry.
            dest = c.dest = os.path.join(c.root, "Copias")
            r = c.piped("--sin-preguntas", "--carpeta", dest, COPIA_CONTRASENA=PASSWORD)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertEqual(len(c.archives()), 1)
            installed = os.path.join(c.programs, "arcadel.exe")
            self.assertEqual(c.entry()["UninstallString"], '"%s" desinstalar --pausa' % installed)
            self.assertTrue(os.path.exists(os.path.join(c.state, "prueba.json")))
            # What other commands leave behind: half-written state files and program copy, a lock file
            # of a run that crashed, the task definition, the backups of an interrupted run.
            for name in ("config.json.tmp", "estado.json.tmp", "prueba.json.tmp", "arcadel.exe.tmp",
                         "arcadel-silent.exe.tmp", "copia.lock", "tarea.xml", "copia.log.1"):
                with open(os.path.join(c.state, name), "w") as f:
                    f.write("x")
            os.makedirs(os.path.join(c.staging, "vacía"))
            for name in ("GELITE-20260101-0030.bak", archive_names.partial(archive_names.nightly(2026, 1, 1, 0, 30)), "prueba-GELITE.bak"):
                with open(os.path.join(c.staging, name), "w") as f:
                    f.write("x")
            gelite_before = [d for d in c.srv.state()["databases"] if d["name"] == "GELITE"][0]["tables"]
            setup_writes = len(c.writes())

            u = c.uninstall(installed)
            self.assertEqual((u.returncode, u.stderr), (0, ""), u.stdout)
            self.assertEqual(u.stdout, report(
                (TASK, "borrada"), (ACCESS, "borrado (login y usuario en 3 bases)"), (SCRATCH_DB, "no existía"),
                (FILES, "borrados"), (ENTRY, "borrada"), ("Copias en " + dest, KEPT % 1),
                (PROGRAM, LATER)) + DONE)
            assert_fits(self, u.stdout)

            # The server: the login, its users and the scratch database are gone; Gesden's data is as it was.
            self.assertEqual(c.logins(), [WINDOWS_USER])
            self.assertEqual(c.users(), {"master": [], "tempdb": [], "model": [], "msdb": [], "GELITE": [],
                                         "GDOC": [], "GRADIO": []})
            self.assertEqual([d for d in c.srv.state()["databases"] if d["name"] == "GELITE"][0]["tables"],
                             gelite_before)
            drops = c.writes()[setup_writes:]
            self.assertEqual({s["login"] for s in drops}, {WINDOWS_USER})  # as the Windows user
            self.assertEqual([(s["handler"], s["target"]) for s in drops],
                             [("drop_user", "GDOC"), ("drop_user", "GELITE"), ("drop_user", "GRADIO"),
                              ("drop_login", "master")])
            # The login travels as a parameter wherever the statement allows one.
            counts = [s for s in c.srv.statements() if s.get("handler") in ("count_principals", "server_principal")]
            self.assertEqual(len(counts), 4)
            for s in counts:
                self.assertNotIn(LOGIN, s["text"])
                self.assertIn(LOGIN, json.dumps(s["params"], ensure_ascii=False))

            # The task and the entry; the state directory is empty, the program folder holds only
            # the running copy until the deletion command has waited, then both are gone.
            self.assertEqual(c.calls("schtasks")[-2:], [["/Query", "/TN", "Arcadel"], ["/Delete", "/TN", "Arcadel", "/F"]])
            self.assertFalse(os.path.exists(os.path.join(c.records, "tasks", "Arcadel")))
            self.assertFalse(os.path.exists(c.entry_folder()))
            self.assertEqual(os.listdir(c.state) if os.path.exists(c.state) else [], [])
            self.assertEqual(os.listdir(c.programs), ["arcadel.exe"])
            self.assertTrue(wait_gone(c.programs))
            self.assertTrue(wait_gone(c.state))
            self.assertEqual(len(c.archives()), 1)

            # Right after, from another copy: nothing is left to do, and the server says so; the
            # copy that ran stays.
            again = c.program_copy()
            u = c.uninstall(again, "--servidor", c.server_text)
            self.assertEqual(u.returncode, 0, u.stdout + u.stderr)
            self.assertEqual(u.stdout, report(
                (TASK, "no existía"), (ACCESS, "no existía"), (SCRATCH_DB, "no existía"), (FILES, "borrados"),
                (ENTRY, "no existía"), (PROGRAM, "no existía " + OTHER_COPY)) + DONE)
            self.assertEqual(len(c.writes()), setup_writes + len(drops))
            time.sleep(3.5)  # no deletion was started
            self.assertTrue(os.path.exists(again))
            self.assertFalse(os.path.exists(c.state))

            # Before the slow lookup, the window says what it is doing.
            self.assertIsNone(unchecked.poll())
            self.assertEqual(unchecked.stdout.readline(), SEARCHING)
            self.assertIsNone(unchecked.poll())
            out, err = unchecked.communicate(timeout=120)
            out = SEARCHING + out
            self.assertEqual((unchecked.returncode, err), (0, ""), out)
            self.assertEqual(out, report(
                (TASK, "no existía"), (ACCESS, NOT_CHECKED), (FILES, "borrados"), (ENTRY, "no existía"),
                (c.native, "se mantiene (--mantener-programa)")) + DONE)


class RefusedLoginTest(unittest.TestCase):
    """Uninstall from a token that SQL Server refuses (as an unelevated one on a clinic's computer):
    nothing a second run needs goes, and that run, accepted, finishes the job."""

    def test_refused_then_accepted(self):
        with UninstallClinic(gesden_scenario(backup_login=False)) as c:
            dest = c.dest = os.path.join(c.root, "Copias de la clínica")
            r = c.piped("--sin-preguntas", "--carpeta", dest, COPIA_CONTRASENA=PASSWORD)
            self.assertEqual(r.returncode, 0, r.stdout)
            installed = os.path.join(c.programs, "arcadel.exe")
            entry = c.entry()
            # Only in the state directory, where the user who ran setup may not change it.
            script = os.path.join(c.state, SCRIPT)
            c.restart_server(set_login_disabled({WINDOWS_USER}, True))

            u = c.uninstall(installed)
            self.assertEqual((u.returncode, u.stderr), (1, ""), u.stdout)
            refused = ("ERROR: no se pudo entrar con el usuario de Windows actual (login_fallido); tu técnico "
                       "puede quitar el acceso con el script " + script)
            self.assertEqual(u.stdout, report(
                (TASK, "borrada"), (ACCESS, refused), (FILES, FILES_AGAIN), (ENTRY, AGAIN),
                ("Copias en " + dest, KEPT % 1), (PROGRAM, AGAIN)) + FAILED)
            assert_fits(self, u.stdout)
            # What the next run needs stays: configuration, program, entry; the login is untouched.
            self.assertEqual(c.entry(), entry)
            self.assertTrue(os.path.exists(os.path.join(c.state, "config.json")))
            self.assertIn(LOGIN, c.logins())
            with open(script, encoding="utf-8-sig") as f:
                sql = f.read()
            self.assertIn("DECLARE @login sysname = N'%s';" % LOGIN, sql)
            self.assertIn("DROP LOGIN [%s];" % LOGIN, sql)
            time.sleep(3.5)  # no deletion was started
            self.assertTrue(os.path.exists(installed))

            # Accepted now: it connects again (the configured server) and finishes.
            c.restart_server(set_login_disabled({WINDOWS_USER}, False))
            u = c.uninstall(installed)
            self.assertEqual((u.returncode, u.stderr), (0, ""), u.stdout)
            self.assertEqual(u.stdout, report(
                (TASK, "no existía"), (ACCESS, "borrado (login y usuario en 3 bases)"), (SCRATCH_DB, "no existía"),
                (FILES, "borrados"), (ENTRY, "borrada"), ("Copias en " + dest, KEPT % 1), (PROGRAM, LATER)) + DONE)
            self.assertEqual(c.logins(), [WINDOWS_USER])
            self.assertIsNone(c.entry())
            self.assertFalse(os.path.exists(script))  # of no use any more
            self.assertTrue(wait_gone(c.programs))
            self.assertTrue(wait_gone(c.state))
            self.assertEqual(len(c.archives()), 1)

    def test_no_configuration_and_a_refused_login_is_an_error(self):
        """"no comprobado" only when no server answered."""
        sc = gesden_scenario()
        [me] = [l for l in sc["logins"] if l["name"] == WINDOWS_USER]
        me["disabled"] = True
        with UninstallClinic(sc, configured=False) as c:
            u = c.uninstall(c.native, "--mantener-programa", "--servidor", c.server_text)
            self.assertEqual(u.returncode, 1, u.stdout)
            # Without a state directory there is nowhere protected to leave the script: only setup makes one.
            self.assertIn("ERROR: no se pudo entrar con el usuario de Windows actual (login_fallido); tampoco se pudo "
                          "escribir el script que quita el acceso: ", unwrapped(u.stdout))
            self.assertNotIn("no comprobado", u.stdout)
            self.assertFalse(os.path.exists(c.state))


def paragraph(text):
    return "".join(l + "\n" for l in wrap(text, WIDTH))


class ElevationTest(unittest.TestCase):
    RESTART = paragraph("Para quitar el acceso de las copias a SQL Server, Windows te va a pedir permiso de "
                        "administrador. Pulsa «Sí»: la desinstalación sigue en una ventana nueva.")

    def test_restarts_elevated_before_changing_anything(self):
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            exe = c.program_copy()
            before = sorted(os.listdir(c.state))
            u = c.uninstall(exe, "--servidor", c.server_text, "--borrar-copias", ARCADEL_ELEVATED="0")
            self.assertEqual((u.returncode, u.stderr, u.stdout), (0, "", self.RESTART))
            self.assertEqual(c.calls("runas"), [
                [exe, "desinstalar --pausa --usuario-windows S-1-22-1-%d --servidor %s --borrar-copias" % (
                    os.getuid(), c.server_text), os.path.dirname(exe)]])
            # Nothing changed, nothing asked of the server or of the task scheduler.
            self.assertEqual(c.logins_seen(), [])
            self.assertEqual(c.calls("schtasks"), [])
            self.assertEqual(sorted(os.listdir(c.state)), before)

            # The prompt answered no: nothing done, said so, and the window waits.
            u = c.uninstall(exe, "--pausa", stdin="\n", ARCADEL_ELEVATED="0", FAKE_RUNAS_EXIT="1",
                            FAKE_RUNAS_OUTPUT="1223")
            self.assertEqual(u.returncode, 1, u.stdout)
            self.assertEqual(u.stdout, self.RESTART + paragraph(
                "No se ha desinstalado nada. Vuelve a desinstalar y pulsa «Sí» cuando Windows pregunte.") + PAUSE)
            self.assertEqual((c.logins_seen(), c.calls("schtasks")), ([], []))
            self.assertEqual(sorted(os.listdir(c.state)), before)

            # The login kept: no rights needed, no prompt.
            u = c.uninstall(exe, "--mantener-login", "--mantener-programa", ARCADEL_ELEVATED="0")
            self.assertEqual(u.returncode, 0, u.stdout)
            self.assertTrue(u.stdout.startswith(HEADER), u.stdout)
            self.assertEqual(len(c.calls("runas")), 2)

    def test_elevated_as_another_user_changes_nothing(self):
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            exe = c.program_copy()
            before = sorted(os.listdir(c.state))
            other = "S-1-5-21-1004336348-1177238915-682003330-1001"
            u = c.uninstall(exe, "--usuario-windows", other, "--borrar-copias", ARCADEL_ELEVATED="1")
            self.assertEqual(u.returncode, 1, u.stdout)
            self.assertEqual(u.stdout, HEADER + paragraph(
                "Windows ha dado el permiso de administrador a otro usuario de Windows, no al que abrió la "
                "desinstalación. No se ha desinstalado nada.") + paragraph(
                test_installer.RECEPTION_RULE + " Pide ayuda a tu técnico.") + paragraph(
                "Usuario que abrió la desinstalación: %s; usuario con el permiso: S-1-22-1-%d." % (
                    other, os.getuid())))
            self.assertEqual((c.logins_seen(), c.calls("schtasks")), ([], []))
            self.assertEqual(sorted(os.listdir(c.state)), before)
            # The same user, given the same way (letter case aside), uninstalls.
            u = c.uninstall(exe, "--usuario-windows", "s-1-22-1-%d" % os.getuid(), "--mantener-programa",
                            ARCADEL_ELEVATED="1")
            self.assertEqual(u.returncode, 0, u.stdout)
            self.assertIn("\n" + HEADER, u.stdout)
            self.assertIn("\nListo. Gesden no se ha tocado.", u.stdout)


class OptionsTest(unittest.TestCase):
    def test_keep_login_and_program_delete_copies(self):
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            self.write_archives_and_run(c)

    def write_archives_and_run(self, c):
        names = [archive_names.nightly(2026, 1, 1, 0, 30), archive_names.nightly(2026, 1, 2, 0, 30)]
        c.write_archives(c.dest, names)
        exe = c.program_copy()
        users = c.users()
        u = c.uninstall(exe, "--mantener-login", "--borrar-copias", "--mantener-programa")
        self.assertEqual(u.returncode, 0, u.stdout + u.stderr)
        self.assertEqual(u.stdout, report(
            (TASK, "no existía"), (ACCESS, "se mantiene (--mantener-login)"), (FILES, "borrados"),
            (ENTRY, "no existía"), ("Copias en " + c.dest, "2 borradas (--borrar-copias)"),
            (exe, "se mantiene (--mantener-programa)"), searching=False) + done_deleted(2))
        # Nothing was asked of the server; the destination had only archives, and with them it went.
        self.assertEqual(c.logins_seen(), [])
        self.assertEqual(c.users(), users)
        self.assertEqual(os.listdir(c.state), [])
        # No deletion was started: the program is still there once its wait would be over.
        time.sleep(3.5)
        self.assertTrue(os.path.exists(exe))

    def test_delete_copies_leaves_other_files_and_their_folder(self):
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            dest = c.dest = os.path.join(c.root, "Compartida")
            c.write_config()
            c.write_archives(dest, [archive_names.nightly(2026, 1, 1, 0, 30), archive_names.nightly(2026, 1, 2, 0, 30),
                                    archive_names.failed_check(archive_names.nightly(2026, 1, 3, 0, 30)), "notas.txt"])
            u = c.uninstall(c.native, "--mantener-login", "--borrar-copias", "--mantener-programa")
            self.assertEqual(u.returncode, 0, u.stdout + u.stderr)
            # An archive that failed its check holds Gesden's data all the same: it goes too.
            self.assertIn(line("Copias en " + dest, "3 borradas: 2 de cada noche y 1 que no pasó la comprobación "
                               "(--borrar-copias)"), u.stdout)
            self.assertTrue(u.stdout.endswith(done_deleted(3)), u.stdout)
            self.assertEqual(sorted(os.listdir(dest)), ["notas.txt"])

    def test_safety_copies_of_recoveries_are_counted_and_deleted_too(self):
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            minute = datetime.datetime(2026, 1, 3, 10, 15)
            c.write_archives(c.dest, [archive_names.nightly(2026, 1, 1, 0, 30), archive_names.nightly(2026, 1, 2, 0, 30),
                                      archive_names.safety(minute), archive_names.safety(minute, 2),
                                      archive_names.safety(minute, 3)])
            u = c.uninstall(c.native, "--mantener-login", "--mantener-programa")
            self.assertEqual(u.returncode, 0, u.stdout + u.stderr)
            self.assertIn(line("Copias en " + c.dest, "se conservan (2 de cada noche y 3 de antes de una recuperación). "
                               "Para abrirlas hace falta la contraseña de las copias (tu técnico las abre con "
                               "7-Zip)"), u.stdout)
            assert_fits(self, u.stdout)
            self.assertEqual(len(os.listdir(c.dest)), 5)
            c.write_config()
            u = c.uninstall(c.native, "--mantener-login", "--borrar-copias", "--mantener-programa")
            self.assertEqual(u.returncode, 0, u.stdout + u.stderr)
            self.assertIn(line("Copias en " + c.dest, "5 borradas: 2 de cada noche y 3 de antes de una recuperación "
                               "(--borrar-copias)"), u.stdout)
            assert_fits(self, u.stdout)
            self.assertFalse(os.path.exists(c.dest))

    def test_at_a_console_the_archives_go_only_after_the_typed_word(self):
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            names = [archive_names.nightly(2026, 1, 1, 0, 30), archive_names.nightly(2026, 1, 2, 0, 30),
                     archive_names.safety(datetime.datetime(2026, 1, 3, 10, 15)),
                     archive_names.unchecked(archive_names.nightly(2026, 1, 4, 0, 30)), "notas.txt"]
            c.write_archives(c.dest, names)
            argv = [c.native, "desinstalar", "--mantener-login", "--borrar-copias", "--mantener-programa"]
            question = ("Se van a borrar también las copias de Gesden de %s: 4 en total (2 de cada noche, 1 de antes "
                        "de una recuperación y 1 sin comprobar). Sin ellas Gesden ya no se puede recuperar, y si la "
                        "carpeta se sincroniza con Google Drive, allí también se borran." % c.dest)
            prompt = "Para borrarlas, escribe BORRAR y pulsa Intro (otra cosa cancela): "
            for typed, shown in (("borrar", "Cancelado: no se ha desinstalado nada. Hay que escribir BORRAR en "
                                            "mayúsculas; vuelve a empezar."),
                                 ("no", "Cancelado: no se ha desinstalado nada.")):
                t = Terminal(argv, c.uninstall_env())
                t.expect(prompt)
                t.enter(typed)
                code, screen = t.finish()
                self.assertEqual(code, 2, "\n".join(screen))
                text = "\n".join(screen)
                self.assertEqual(text, fill(question) + "\n" + prompt + typed + "\n\n" + fill(shown))
                for l in screen:
                    self.assertLessEqual(len(l), WIDTH, l)
                # Nothing was changed: not the archives, not the configuration.
                self.assertEqual(sorted(os.listdir(c.dest)), sorted(names))
                self.assertTrue(os.path.exists(os.path.join(c.state, "config.json")))
            t = Terminal(argv, c.uninstall_env())
            t.expect(prompt)
            t.enter("BORRAR")
            code, screen = t.finish()
            self.assertEqual(code, 0, "\n".join(screen))
            self.assertIn(line("Copias en " + c.dest, "4 borradas: 2 de cada noche, 1 de antes de una recuperación "
                               "y 1 sin comprobar (--borrar-copias)"), "\n".join(screen) + "\n")
            self.assertIn(done_deleted(4), "\n".join(screen) + "\n")
            self.assertEqual(os.listdir(c.dest), ["notas.txt"])

    def test_waits_for_another_installer_and_changes_nothing(self):
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            c.write_archives(c.dest, [archive_names.nightly(2026, 1, 1, 0, 30)])
            with open(os.path.join(c.state, "instalacion.lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                u = c.uninstall(c.native, "--borrar-copias")
            self.assertEqual((u.returncode, u.stderr), (1, ""), u.stdout)
            self.assertEqual(u.stdout, HEADER + fill("ERROR: ya hay un instalador, una configuración o una "
                                                     "desinstalación de Arcadel en marcha en este ordenador. Espera a "
                                                     "que termine: esta no cambia nada."))
            self.assertEqual(len(os.listdir(c.dest)), 1)
            self.assertTrue(os.path.exists(os.path.join(c.state, "config.json")))
            self.assertEqual(c.logins_seen(), [])
            self.assertEqual(c.calls("schtasks"), [])

    def test_pause_waits_for_enter_and_the_deletion_for_the_end(self):
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            exe = c.installed_copy()
            p = subprocess.Popen([exe, "desinstalar", "--pausa", "--mantener-login"], env=c.uninstall_env(),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 encoding="utf-8")
            try:
                # Longer than the deletion's own wait: nothing has started yet.
                time.sleep(4)
                self.assertIsNone(p.poll())
                self.assertTrue(os.path.exists(exe))
                out, err = p.communicate("\nmás\n", timeout=60)
            finally:
                p.kill()
                p.wait()
            ended = time.monotonic()
            self.assertEqual((p.returncode, err), (0, ""), out)
            self.assertEqual(out, report(
                (TASK, "no existía"), (ACCESS, "se mantiene (--mantener-login)"), (FILES, "borrados"),
                (ENTRY, "no existía"), ("Copias en " + c.dest, KEPT % 0), (PROGRAM, LATER),
                searching=False) + DONE + PAUSE)
            self.assertTrue(wait_gone(exe))
            self.assertGreater(time.monotonic() - ended, 1.5)
            self.assertTrue(wait_gone(c.programs))
            self.assertTrue(wait_gone(c.state))

    def test_bad_options(self):
        cases = [(["--nada"], 2, "flag provided but not defined: -nada\nUsage of desinstalar:\n"),
                 (["-h"], 0, "Usage of desinstalar:\n")]
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            for args, code, start in cases:
                r = c.uninstall(c.native, *args)
                self.assertEqual((r.returncode, r.stdout), (code, ""), args)
                self.assertTrue(r.stderr.startswith(start), r.stderr)
                for option in ("borrar-copias", "mantener-login", "mantener-programa", "servidor", "pausa"):
                    self.assertIn("  -" + option, r.stderr)
            self.assertTrue(os.path.exists(os.path.join(c.state, "config.json")))
            self.assertEqual(c.logins_seen(), [])


class LoginsLeftAloneTest(unittest.TestCase):
    def test_logins_outside_the_pattern_are_never_named(self):
        for login in ("sa", "copia_x]; DROP LOGIN [sa", "Copia_Arcadel"):
            sc = gesden_scenario(extra_logins=[{"name": "sa", "type": "S", "password": "Clave.Sa.2024",
                                                "sysadmin": True}])
            with UninstallClinic(sc, configured=True) as c:
                cfg = c.config()
                cfg["sql_login"] = login
                c.write_config(cfg)
                u = c.uninstall(c.native, "--mantener-programa")
                self.assertEqual(u.returncode, 1, u.stdout)
                refused = 'ERROR: el login %s no es de este programa (solo se borran logins copia_*): no se toca' % (
                    json.dumps(login))
                self.assertEqual(u.stdout, report(
                    (TASK, "no existía"), (ACCESS, refused), (SCRATCH_DB, "no existía"), (FILES, FILES_AGAIN),
                    (ENTRY, AGAIN), ("Copias en " + c.dest, KEPT % 0),
                    (c.native, "se mantiene (--mantener-programa)")) + FAILED)
                self.assertTrue(os.path.exists(os.path.join(c.state, "config.json")))
                self.assertEqual(c.writes(), [])
                self.assertEqual(c.logins(), sorted(["sa", LOGIN, WINDOWS_USER]))
                for s in c.srv.statements():
                    self.assertNotIn("[%s]" % login, s["text"])
                    self.assertNotIn(login, list((s.get("params") or {}).values()))

    def test_sysadmin_copy_login_keeps_its_login_and_odd_names_are_skipped(self):
        sc = gesden_scenario(databases=("GELITE", "GDOC", "Gesden Antigua"))
        [copy_login] = [l for l in sc["logins"] if l["name"] == LOGIN]
        copy_login["sysadmin"] = True
        with UninstallClinic(sc, configured=True, databases=["GELITE", "Gesden Antigua", "GDOC"]) as c:
            u = c.uninstall(c.native, "--mantener-programa")
            self.assertEqual(u.returncode, 1, u.stdout)
            self.assertIn(line(ACCESS, "ERROR: copia_arcadel no es un login SQL de copias; no se borra") +
                          line(SCRATCH_DB, "no existía"), u.stdout)
            self.assertTrue(u.stdout.endswith(FAILED), u.stdout)
            users = c.users()
            self.assertEqual((users["GELITE"], users["GDOC"], users["Gesden Antigua"]), ([], [], [LOGIN]))
            self.assertIn(LOGIN, c.logins())
            self.assertFalse([s for s in c.srv.statements() if "Antigua" in s["text"]])

    def test_windows_login_by_that_name_is_not_dropped(self):
        sc = gesden_scenario(backup_login=False, extra_logins=[{"name": "copia_recepcion", "type": "U"}])
        with UninstallClinic(sc, configured=True) as c:
            cfg = c.config()
            cfg["sql_login"] = "copia_recepcion"
            c.write_config(cfg)
            u = c.uninstall(c.native, "--mantener-programa")
            self.assertEqual(u.returncode, 1, u.stdout)
            self.assertIn(line(ACCESS, "ERROR: copia_recepcion no es un login SQL de copias; no se borra"), u.stdout)
            self.assertIn("copia_recepcion", c.logins())


class StateFilesTest(unittest.TestCase):
    def test_file_that_cannot_be_removed(self):
        # A long destination path: its line is longer than the column and printed whole.
        dest = os.path.join("copias de la clínica", "guardadas cada noche por Arcadel")
        with UninstallClinic(gesden_scenario(), configured=True) as c:
            c.dest = os.path.join(c.root, dest)
            c.write_config()
            # A folder with something in it where the log should be: it cannot go as a file.
            log = os.path.join(c.state, "copia.log")
            os.makedirs(os.path.join(log, "dentro"))
            u = c.uninstall(c.native, "--mantener-login", "--mantener-programa")
            self.assertEqual(u.returncode, 1, u.stdout)
            self.assertEqual(u.stdout, report(
                (TASK, "no existía"), (ACCESS, "se mantiene (--mantener-login)"),
                (log, "ERROR: no se pudo borrar %s: is a directory" % log), (ENTRY, AGAIN), ("Copias en " + c.dest, KEPT % 0),
                (c.native, "se mantiene (--mantener-programa)"), searching=False) + FAILED)
            assert_fits(self, u.stdout)
            # The configuration stays with what failed, for the next run; the other files went.
            self.assertEqual(sorted(os.listdir(c.state)), ["config.json", "copia.log"])

    def test_running_backup_is_left_alone(self):
        sc = gesden_scenario()
        clinic = UninstallClinic(sc, configured=True)
        sc["databases"].append(scratch_database(clinic.staging))
        with clinic as c:
            lock = os.path.join(c.state, "copia.lock")
            with open(lock, "w") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                u = c.uninstall(c.native, "--mantener-programa")
            self.assertEqual(u.returncode, 1, u.stdout)
            self.assertTrue(u.stdout.startswith(SEARCHING + HEADER + line(
                "Copia o prueba de restauración en marcha",
                "ERROR: vuelve a desinstalar cuando termine (lo que deje se borra entonces)") +
                line(TASK, "no existía") + line(ACCESS, "borrado (login y usuario en 3 bases)") +
                line(FILES, FILES_AGAIN) + line(ENTRY, AGAIN)), u.stdout)
            self.assertIn(SCRATCH, c.databases_now())
            self.assertEqual(sorted(os.listdir(c.state)), ["config.json", "copia.lock"])


class ScratchDatabaseTest(unittest.TestCase):
    def test_scratch_database_left_by_an_interrupted_restore_test(self):
        sc = gesden_scenario()
        clinic = UninstallClinic(sc, configured=True)
        sc["databases"].append(scratch_database(clinic.staging))
        with clinic as c:
            # Kept with the login: no connection at all.
            u = c.uninstall(c.native, "--mantener-login", "--mantener-programa")
            self.assertEqual(u.returncode, 0, u.stdout)
            self.assertNotIn(SCRATCH_DB, u.stdout)
            self.assertEqual((c.logins_seen(), c.databases_now()[-1]), ([], SCRATCH))

            # The configuration went with that run: the server is named.
            u = c.uninstall(c.native, "--servidor", c.server_text, "--mantener-programa")
            self.assertEqual(u.returncode, 0, u.stdout)
            self.assertIn(line(ACCESS, "borrado (login y usuario en 3 bases)") + line(SCRATCH_DB, "borrada"),
                          u.stdout)
            self.assertNotIn(SCRATCH, c.databases_now())
            self.assertEqual([(s["handler"], s["target"]) for s in c.writes()],
                             [("drop_user", "GDOC"), ("drop_user", "GELITE"), ("drop_user", "GRADIO"),
                              ("drop_login", "master"), ("single_user", SCRATCH), ("drop_database", SCRATCH)])

    def test_a_real_database_named_like_the_scratch_one_stays(self):
        sc = gesden_scenario()
        sc["databases"].append(scratch_database("C:\\INFOMED\\DATA"))
        with UninstallClinic(sc, configured=True) as c:
            u = c.uninstall(c.native, "--mantener-programa")
            self.assertEqual(u.returncode, 1, u.stdout)
            self.assertIn("ya hay una base GELITE_PRUEBA_COPIA que no es de una prueba de Arcadel", unwrapped(u.stdout))
            self.assertIn(SCRATCH, c.databases_now())
            self.assertNotIn("drop_database", [s["handler"] for s in c.writes()])


class DeadlineTest(unittest.TestCase):
    def test_one_deadline_for_all_the_database_work(self):
        """dropBackupLogin in tests/uninstall_live_test.cpp, with a deadline of 3 seconds and every
        count of users taking 2: the first database is done, the second runs out of time."""
        sc = gesden_scenario(failures=[{"statement": "sys.database_principals", "action": "delay", "seconds": 2}])
        with UninstallClinic(sc, configured=False) as c:
            r = util.run_gtests("UninstallLive.*", c.env(ARCADEL_TEST_SQL=c.server_text))
            self.assertIn("[  PASSED  ] 1 test", r.stdout, r.stdout[-4000:] + r.stderr[-2000:])
            self.assertNotIn("SKIPPED", r.stdout)
            users = c.users()
            self.assertEqual((users["GDOC"], users["GELITE"], users["GRADIO"]), ([], [LOGIN], [LOGIN]))
            self.assertIn(LOGIN, c.logins())
            self.assertEqual([s["handler"] for s in c.srv.statements() if s.get("cancelled")], ["count_principals"])


class WindowsBuildUninstallTest(unittest.TestCase):
    """arcadel.exe under Wine uninstalls what its own unattended installation made: Wine's scheduled
    task, the registry entry, the login on the test SQL Server, the state files and, a few seconds
    later, itself."""
    PREFIX = test_installer.WindowsInstallTest.PREFIX  # the same Wine machine as the installer's test
    KEY = "HKCU\\" + "\\".join(ENTRY_KEY[1:])
    WINESERVER = util.WINESERVER

    def wine(self, *args, env=None, timeout=300, cwd=None):
        full = dict(os.environ, WINEPREFIX=self.PREFIX, USER="recepcion", LOGNAME="recepcion", USERNAME="recepcion")
        full.pop("COPIA_CONTRASENA", None)
        full.update(env or {})
        # Files, not pipes: Wine's services started along with a program keep what it inherited open.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run([util.WINE] + list(args), env=full, stdout=out, stderr=err, timeout=timeout, cwd=cwd)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read().decode("utf-8", "replace"),
                                               err.read().decode("utf-8", "replace"))

    def wineserver(self, option):
        subprocess.run([self.WINESERVER, option], env=dict(os.environ, WINEPREFIX=self.PREFIX), timeout=60)

    def clean(self):
        self.wine("cmd", "/c", "schtasks /Delete /TN Arcadel /F & reg delete %s /f" % self.KEY)
        for folder in (self.state, self.programs, self.dest, self.other):
            shutil.rmtree(folder, ignore_errors=True)
        for name in PLANTED:
            for folder in (os.path.dirname(self.state), self.other):
                if os.path.exists(os.path.join(folder, name)):
                    os.remove(os.path.join(folder, name))

    def set_up_wine(self):
        self.drive_c = os.path.join(self.PREFIX, "drive_c")
        self.state = os.path.join(self.drive_c, "ProgramData", "Arcadel")
        self.programs = os.path.join(self.drive_c, "Program Files", "Arcadel")
        self.dest = os.path.join(self.drive_c, "Copias R&D 100%")
        # A folder of anyone's: a downloaded copy of the program, a folder to start it in.
        self.other = os.path.join(self.drive_c, "users", "recepcion", "Descargas-%d" % os.getpid())
        sc = gesden_scenario(backup_login=False, extra_logins=[{"name": "recepcion", "type": "U", "sysadmin": True}])
        sc["drives"] = {"C": self.drive_c, "Z": "/"}
        # One Wine server for all the runs below, instead of one started (with Wine's services) for each.
        os.makedirs(self.PREFIX, exist_ok=True)
        self.wineserver("-p10")
        self.addCleanup(self.wineserver, "-k")
        self.clean()
        self.addCleanup(self.clean)
        return sc

    def install(self, c):
        r = self.wine(util.WINDOWS, "instalar", "--sin-preguntas", "--servidor", c.server_text, "--carpeta",
                      "C:\\Copias R&D 100%", env={"COPIA_CONTRASENA": PASSWORD})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
        q = self.wine("reg", "query", self.KEY, "/v", "UninstallString")
        self.assertIn('"%s" desinstalar --pausa' % INSTALLED, q.stdout)

    def plant(self, folder):
        """Batch files named as the programs a deletion command might run; each leaves a mark."""
        os.makedirs(folder, exist_ok=True)
        marks = os.path.join(self.drive_c, "marcas-%d" % os.getpid())
        os.makedirs(marks, exist_ok=True)
        self.addCleanup(shutil.rmtree, marks, True)
        for name in PLANTED:
            with open(os.path.join(folder, name), "w", newline="\r\n") as f:
                f.write("@echo off\necho %s > C:\\marcas-%d\\%s.txt\n" % (name, os.getpid(), name))
        return marks

    def test_uninstall_under_wine(self):
        sc = self.set_up_wine()
        with Clinic(sc, configured=False) as c:
            self.install(c)
            installed = INSTALLED
            q = self.wine("reg", "query", self.KEY, "/v", "UninstallString")
            self.assertIn('"%s" desinstalar --pausa' % installed, q.stdout)
            task_file = os.path.join(self.drive_c, "windows", "system32", "tasks", "Arcadel")
            self.assertTrue(os.path.exists(task_file))
            with open(task_file, "rb") as f:
                task_xml = f.read()

            # SQL Server refuses the Windows user (as it refuses an unelevated token on a clinic's
            # computer): what a second run needs stays.
            windows_users = {"recepcion", WINDOWS_USER}
            restart_server(c, set_login_disabled(windows_users, True))
            u = self.wine(installed, "desinstalar")
            self.assertEqual(u.returncode, 1, u.stdout + u.stderr[-3000:])
            script = "C:\\ProgramData\\Arcadel\\" + SCRIPT
            self.assertEqual(u.stdout.replace("\r\n", "\n"), report(
                (TASK, "borrada"), (ACCESS, "ERROR: no se pudo entrar con el usuario de Windows actual (login_fallido); "
                                            "tu técnico puede quitar el acceso con el script " + script),
                (FILES, FILES_AGAIN), (ENTRY, AGAIN), ("Copias en C:\\Copias R&D 100%", KEPT % 1),
                (PROGRAM, AGAIN)) + FAILED)
            assert_fits(self, u.stdout.replace("\r\n", "\n"))
            self.assertIn('"%s" desinstalar --pausa' % installed,
                          self.wine("reg", "query", self.KEY, "/v", "UninstallString").stdout)
            for path in (os.path.join(self.state, "config.json"), os.path.join(self.programs, "arcadel.exe"),
                         os.path.join(self.programs, "arcadel-silent.exe")):
                self.assertTrue(os.path.exists(path), path)
            with open(os.path.join(self.state, SCRIPT), encoding="utf-8-sig") as f:
                self.assertIn("DROP LOGIN [%s];" % LOGIN, f.read())
            self.assertIn(LOGIN, [l["name"] for l in c.srv.state()["logins"]])

            # Accepted again: the second run finishes the job. (Wine's schtasks answers /Query with 0 for
            # any name, so a task that is gone would fail its /Delete: the test gives it back.)
            self.assertFalse(os.path.exists(task_file))
            with open(task_file, "wb") as f:
                f.write(task_xml)
            restart_server(c, set_login_disabled(windows_users, False))
            # Batch files named ping, cmd and del in ProgramData (where any user may add files) and in
            # the folder it is started from: the fixture shows that cmd.exe runs them there...
            marks = self.plant(os.path.dirname(self.state))
            self.plant(self.other)
            self.wine("C:\\windows\\system32\\cmd.exe", "/c", "ping 127.0.0.1 -n 1", cwd=os.path.dirname(self.state))
            self.assertEqual(os.listdir(marks), ["ping.bat.txt"])
            os.remove(os.path.join(marks, "ping.bat.txt"))
            u = self.wine(installed, "desinstalar", env={"WINEDEBUG": "+process"}, cwd=self.other)
            self.assertEqual(u.returncode, 0, u.stdout)
            self.assertEqual(u.stdout.replace("\r\n", "\n"), report(
                (TASK, "borrada"), (ACCESS, "borrado (login y usuario en 3 bases)"), (SCRATCH_DB, "no existía"),
                (FILES, "borrados"), (ENTRY, "borrada"), ("Copias en C:\\Copias R&D 100%", KEPT % 1),
                (PROGRAM, LATER)) + DONE)
            self.assertFalse(os.path.exists(os.path.join(self.state, SCRIPT)))
            # The deletion command, exactly as started: no path in it, only the variables of its own;
            # cmd.exe without AutoRun or delayed expansion, ping by its full path, a second wait for a
            # file still held; only the running copy waits for it, the windowless twin went at once.
            ping = '"%ARCADEL_PING%" 127.0.0.1'
            command = ('cmd.exe /d /v:off /s /c "%s -n 4 > nul' % ping +
                       ' & del /f /q "%ARCADEL_BORRAR_1%" 2> nul' +
                       ' & (if exist "%%ARCADEL_BORRAR_1%%" (%s -n 6 > nul & del /f /q "%%ARCADEL_BORRAR_1%%" 2> nul))'
                       % ping + ' & rmdir "%ARCADEL_CARPETA_1%" 2> nul & rmdir "%ARCADEL_CARPETA_2%" 2> nul"')
            escaped = command.replace("\\", "\\\\").replace('"', '\\"')
            started = [l for l in u.stderr.splitlines() if "CreateProcessInternalW" in l and "cmd.exe" in l]
            self.assertEqual(len(started), 1, started)
            # Wine's trace shortens a long text, ending it with "...".
            traced = started[0].split(' cmdline L"', 1)[1]
            if traced.endswith('"...'):
                self.assertGreater(len(traced), 250, traced)
                self.assertTrue(escaped.startswith(traced[:-4]), traced)
            else:
                self.assertEqual(traced, escaped + '"')

            self.assertFalse(os.path.exists(task_file))
            self.assertEqual(self.wine("reg", "query", self.KEY).returncode, 1)
            self.assertEqual(sorted(l["name"] for l in c.srv.state()["logins"]), ["recepcion", WINDOWS_USER])
            for db in c.srv.state()["databases"]:
                self.assertEqual(db["users"], [], db["name"])
            self.assertTrue(wait_gone(self.programs, 60))
            self.assertTrue(wait_gone(self.state, 60))
            self.assertEqual(len([n for n in os.listdir(self.dest) if n.endswith(".zip")]), 1)
            # ...and none of them ran.
            self.assertEqual(os.listdir(marks), [])

    def test_the_typed_word_at_a_wine_console(self):
        """At Wine's console --borrar-copias asks first: a word in other letters changes nothing,
        BORRAR deletes every archive of the destination."""
        sc = self.set_up_wine()
        with Clinic(sc, configured=False) as c:
            self.install(c)
            safety = archive_names.safety(datetime.datetime(2026, 1, 3, 10, 15))
            shutil.copy(os.path.join(self.dest, sorted(os.listdir(self.dest))[0]), os.path.join(self.dest, safety))
            before = sorted(os.listdir(self.dest))
            env = dict(os.environ, WINEPREFIX=self.PREFIX, USER="recepcion", LOGNAME="recepcion",
                       USERNAME="recepcion", WINEDEBUG="-all")
            argv = [util.WINE, util.WINDOWS, "desinstalar", "--borrar-copias", "--mantener-login",
                    "--mantener-programa"]
            prompt = "Para borrarlas, escribe BORRAR y pulsa Intro (otra cosa cancela):"
            t = Terminal(argv, env, timeout=120, raw=True)
            t.expect(prompt)
            t.enter("Borrar")
            t.expect("Hay que escribir BORRAR en mayúsculas")
            code, _ = t.finish()
            self.assertEqual(code, 2, t.text())
            self.assertIn("2 en total (1 de cada noche y 1 de antes de una recuperación)", " ".join(t.text().split()))
            self.assertEqual(sorted(os.listdir(self.dest)), before)
            self.assertTrue(os.path.exists(os.path.join(self.state, "config.json")))
            t = Terminal(argv, env, timeout=120, raw=True)
            t.expect(prompt)
            t.enter("BORRAR")
            code, _ = t.finish()
            self.assertEqual(code, 0, t.text())
            self.assertIn("Se han borrado las 2 copias", t.text())
            self.assertFalse(os.path.exists(self.dest))

    def test_from_another_copy_with_a_staging_folder_elsewhere(self):
        """A technician's downloaded copy uninstalls the installed program and stays itself; a
        configuration whose temporal names another folder leaves that folder as it is."""
        sc = self.set_up_wine()
        with Clinic(sc, configured=False) as c:
            self.install(c)
            victim = os.path.join(self.drive_c, "victima-%d" % os.getpid())
            self.addCleanup(shutil.rmtree, victim, True)
            os.makedirs(os.path.join(victim, "sub"))
            for name in ("datos.txt", os.path.join("sub", "GELITE.mdf"), "GELITE-20260101-0030.bak"):
                with open(os.path.join(victim, name), "w") as f:
                    f.write("intacto")
            before = sorted(os.path.relpath(os.path.join(b, n), victim) for b, d, f in os.walk(victim) for n in d + f)
            with open(os.path.join(self.state, "config.json"), encoding="utf-8") as f:
                cfg = json.load(f)
            win_victim = "C:\\victima-%d" % os.getpid()
            cfg["temporal"] = win_victim
            with open(os.path.join(self.state, "config.json"), "w", encoding="utf-8") as f:
                json.dump(cfg, f)
            os.makedirs(self.other, exist_ok=True)
            downloaded = shutil.copy(util.WINDOWS, os.path.join(self.other, "arcadel.exe"))
            u = self.wine(downloaded, "desinstalar", env={"WINEDEBUG": "+process"}, cwd=self.other)
            self.assertEqual(u.returncode, 0, u.stdout + u.stderr[-3000:])
            self.assertEqual(u.stdout.replace("\r\n", "\n"), report(
                ("Carpeta temporal " + win_victim,
                 "no se toca: la carpeta %s de la configuración no es la que preparó la instalación "
                 "(C:\\ProgramData\\Arcadel\\temporal); Arcadel no escribe ni borra en ella. Vuelve a ejecutar el "
                 "instalador" % win_victim),
                (TASK, "borrada"), (ACCESS, "borrado (login y usuario en 3 bases)"), (SCRATCH_DB, "no existía"),
                (FILES, "borrados"), (ENTRY, "borrada"), ("Copias en C:\\Copias R&D 100%", KEPT % 1),
                (PROGRAM, "borrado " + OTHER_COPY)) + DONE)
            # The installed copies went at once, without any deletion command; the one that ran stays.
            self.assertFalse(os.path.exists(self.programs))
            self.assertTrue(os.path.exists(downloaded))
            self.assertEqual([l for l in u.stderr.splitlines() if "CreateProcessInternalW" in l and "cmd.exe" in l],
                             [])
            after = sorted(os.path.relpath(os.path.join(b, n), victim) for b, d, f in os.walk(victim) for n in d + f)
            self.assertEqual(after, before)
            for name in ("datos.txt", os.path.join("sub", "GELITE.mdf")):
                with open(os.path.join(victim, name)) as f:
                    self.assertEqual(f.read(), "intacto")


if __name__ == "__main__":
    unittest.main()

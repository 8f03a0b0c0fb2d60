"""The installer wizard ("arcadel instalar", what a double click runs) end to
end through the native program against the test SQL Server: in a
pseudo-terminal of 80 columns, typing as a person would, and with piped input
for the unattended and the ended-input runs. The outside tools (schtasks,
icacls, tasklist, rundll32 and runas, the elevation prompt's stand-in) are the
fakes of tests/fakes; the registry is the Linux stand-in in a folder of the
clinic. The Windows build installs for real under Wine at the end."""
import datetime
import fcntl
import json
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

from tests.e2e import util
from tests.e2e.clinic import SEAL, Clinic, gesden_scenario, seven_zip
from tests.e2e.terminal import Terminal
from tests.sqlclient.test_db_live import free_port

PASSWORD = "Clave de las copias ñ 2026"
URL = "https://www.google.com/intl/es/drive/download/"
RULE = "  " + "─" * 60
INSTANCE_KEY = ("HKEY_LOCAL_MACHINE", "SOFTWARE", "Microsoft", "Microsoft SQL Server", "Instance Names", "SQL")
ENTRY_KEY = ("HKEY_CURRENT_USER", "Software", "Microsoft", "Windows", "CurrentVersion", "Uninstall", "Arcadel")

ENTER = "  Pulsa Intro para continuar."
NOT_FOUND = ("No encuentro los datos de Gesden en este ordenador. Instala Arcadel en el ordenador donde se guardan "
             "(normalmente el de recepción).")
ELEVATION = ("Para poder copiar Gesden, Windows te va a pedir permiso de administrador. Pulsa «Sí»: el instalador "
             "sigue en una ventana nueva.")
INPUT_ENDED = "  La entrada de teclado se ha cerrado: no se ha instalado nada."
RECEPTION_RULE = ("Arcadel se instala y se usa desde el usuario de Windows que se queda abierto en recepción. Ese "
                  "usuario tiene que ser administrador (sysadmin) del SQL Server de Gesden y, mientras se instala, "
                  "administrador de este ordenador.")
SESSION = ("Para eso el ordenador tiene que quedarse encendido por la noche con esta sesión de Windows abierta (puede "
           "estar bloqueada). Si no, la copia se hace diez minutos después de volver a iniciar sesión.")
KEEP_OR_NEW = "  Pulsa Intro para mantenerla, o escribe NUEVA para elegir otra:"


def refused_page(c, user):
    return header(0, "SQL Server no deja entrar a este usuario") + para(
        "El SQL Server de Gesden está en este ordenador, pero no deja entrar a este usuario de Windows. No se ha "
        "instalado nada.") + para(RECEPTION_RULE) + para(
        "Llama a tu técnico: tiene que dar ese permiso en SQL Server a este usuario de Windows.") + [
        "  Para tu técnico:"] + detail(
        "SQL Server no acepta al usuario de Windows %s: hace falta que sea administrador (sysadmin) de la instancia "
        "de Gesden." % user) + detail("Registro completo: " + c.log_path()) + ["", ""]


def wrap(text, indent=2, width=66):
    """Lines as the wizard wraps them; a "›" stays with the word before it."""
    words = []
    for word in text.split():
        if word == "›" and words:
            words[-1] += " ›"
        else:
            words.append(word)
    lines, line = [], ""
    for word in words:
        if line and indent + len(line) + 1 + len(word) > width:
            lines.append(" " * indent + line)
            line = ""
        line = line + " " + word if line else word
    if line:
        lines.append(" " * indent + line)
    return lines


def para(text):
    """A paragraph as the wizard wraps it: 66 columns with the indent, then an empty line."""
    return wrap(text) + [""]


def detail(text):
    """A line for the technician: wrapped under its indent of four within 79 columns."""
    return wrap(text, 4, 79)


def header(step, title):
    return ["", "", RULE, "  Arcadel · paso %d de 5" % step if step else "  Arcadel", "  " + title, RULE, ""]


def bar(label):
    """A finished progress bar as the terminal shows it."""
    return "  [" + "█" * 24 + "] 100 %  " + label.ljust(34)


PAGE1 = header(1, "Antes de empezar") + para(
    "Arcadel hace cada noche una copia de todo Gesden, la cifra con una contraseña que solo tendrá la clínica y "
    "comprueba que se puede abrir. Solo lee Gesden: nunca cambia sus datos.") + para(
    "Mejor fuera del horario de la clínica: la primera copia y la prueba tardan unos minutos y usan el disco del "
    "ordenador.") + ["  Buscando Gesden en este ordenador..."]
BOX = ["  ┌──────────────────────────────────────────────────────────┐",
       "  │ Guárdala FUERA de este ordenador: en el gestor de        │",
       "  │ contraseñas del móvil o en un papel en la caja fuerte.   │",
       "  │ Sin ella ninguna copia se puede abrir, y nadie la puede  │",
       "  │ recuperar: ni nosotros, ni Google, ni Infomed.           │",
       "  └──────────────────────────────────────────────────────────┘", ""]
PAGE2_ASK = header(2, "La contraseña de las copias") + para(
    "Elige una contraseña de al menos 12 caracteres. Con ella se cifran todas las copias.") + BOX
PAGE2_KEEP = header(2, "La contraseña de las copias") + para(
    "Esta clínica ya tiene su contraseña de las copias. Se mantiene la misma: no hace falta escribirla otra vez.")
# A second run at a console: Intro keeps the password, NUEVA chooses another.
PAGE2_KEEP_ASKED = header(2, "La contraseña de las copias") + para(
    "Esta clínica ya tiene su contraseña de las copias. Si la has perdido o la conoce quien no debe, elige una "
    "nueva.") + [KEEP_OR_NEW, "", "  Se mantiene la misma contraseña.", ""]
CHOSEN = ["", "  Contraseña elegida. ¿La has guardado fuera de este ordenador?", ""]
PAGE4 = header(4, "Primera copia y prueba") + para(
    "Ahora se prepara todo, se hace la primera copia y se prueba a recuperarla aparte, sin tocar Gesden. Puede "
    "tardar unos minutos.")
CLOSING = header(0, "Listo") + para(
    "Arcadel está instalado. Si una noche la copia falla o no se hace, Velmora lo dice en su correo de la "
    "mañana.") + para(
    "Para quitarlo: Configuración de Windows › Aplicaciones › Arcadel › Desinstalar. Las copias se conservan.")


def page3(folder):
    return header(3, "Dónde se guardan las copias") + para(
        "Las copias cifradas se guardan en esta carpeta. Después, Google Drive para ordenador la sube a la cuenta "
        "de Google de la clínica.") + ["    " + folder, ""]


SECOND_PROMPT = "  Carpeta del disco USB (Intro: sin segunda copia):"
# Page 3's question about a USB disk for a second copy, up to its prompt.
SECOND_ASK = [""] + para(
    "¿Tienes un disco USB para una segunda copia? Cada noche recibe la copia ya comprobada; desconectado, la salva "
    "de un virus que llegue a este ordenador y a Google Drive. Escribe su carpeta (por ejemplo E:\\Copias) o pulsa "
    "Intro para no usarlo.") + [SECOND_PROMPT]


def cloud_need(zip_bytes):
    """Page 5's last paragraph with the default rule: at most 12 archives kept and 30 in Drive's trash."""
    need = 42 * zip_bytes
    size = "%.1f GB" % (need / 2 ** 30) if need >= 2 ** 30 else "%.1f MB" % (need / 1048576)
    return para("En Google Drive las copias llegarán a ocupar unos %s: las que se guardan y las borradas, que Drive "
                "guarda 30 días en su papelera (la cuenta gratuita tiene 15 GB, compartidos con Gmail)." % size)


def page5(folder, zip_bytes, drive_installed=False):
    if drive_installed:
        intro = para("Google Drive para ordenador ya está instalado. Solo falta añadir la carpeta de las copias, con "
                     "la cuenta de Google de la clínica:")
    else:
        intro = para("Falta Google Drive para ordenador, la aplicación oficial de Google. Descárgala de " + URL +
                     " e inicia sesión con la cuenta de Google de la clínica. Después:")
    return header(5, "Subirla a Google Drive") + intro + [
        "    1. En el icono de Drive (abajo a la derecha, junto al reloj):",
        "       ⚙ Configuración › Preferencias › Mi ordenador › Añadir carpeta.",
        "    2. Escribe arriba esta carpeta y pulsa «Seleccionar carpeta»:",
        "       " + folder,
        "    3. Marca «Sincronizar con Google Drive» y pulsa «Guardar».",
        ""] + cloud_need(zip_bytes)


def results(zip_bytes, restore=True, task=True):
    lines = ["", "  ✓ Primera copia hecha y comprobada (%.1f MB cifrada)." % (zip_bytes / 1048576)]
    if restore:
        lines.append("  ✓ Recuperada aparte como prueba, comparada con Gesden y borrada.")
    if task:
        lines.append("  ✓ Cada noche a las 00:30 se hará sola, sin abrir ninguna ventana.")
        return lines + [""] + para(SESSION)
    return lines + [""]


# What a console shows at the pause after the results, with the nightly task.
AFTER_RESULTS = para(SESSION)[-2] + "\n\n" + ENTER


def fail_page(what, details, log, installed=None, again="Se puede volver a abrir el instalador sin riesgo."):
    return header(0, "No se ha terminado") + para(what + " No se ha cambiado nada en los datos de Gesden.") + para(
        again) + (para(installed) if installed else []) + [
        "  Para tu técnico:"] + [line for d in details for line in detail(d)] + detail(
        "Registro completo: " + log) + ["", ""]


STAYS_WITH_TASK = ("Queda instalada la copia de cada noche a las 00:30, con su configuración. Para quitarlo todo: "
                   "Configuración de Windows › Aplicaciones › Arcadel › Desinstalar.")


class InstallClinic(Clinic):
    """A clinic before setup whose Windows user administers the instance INFOMED,
    which the registry stand-in lists at the test SQL Server's address."""

    def __init__(self, scenario=None, instances=None, **kw):
        kw.setdefault("configured", False)
        super().__init__(scenario if scenario is not None else gesden_scenario(backup_login=False), **kw)
        self.registry = os.path.join(self.root, "registro")
        self.program_files = os.path.join(self.root, "Program Files")
        self.instances = instances

    def __enter__(self):
        super().__enter__()
        instances = self.instances if self.instances is not None else {"INFOMED": self.server_text}
        self.write_key(INSTANCE_KEY, instances)
        return self

    def write_key(self, key, values):
        folder = os.path.join(self.registry, *key)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "values.json"), "w", encoding="utf-8") as f:
            json.dump(values, f)

    def entry(self):
        """The uninstall entry's values, or None without the key."""
        path = os.path.join(self.registry, *ENTRY_KEY, "values.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def wizard_env(self, **extra):
        env = self.env(PATH=util.FAKES + os.pathsep + os.environ["PATH"], FAKE_TOOLS_DIR=self.records,
                       ARCADEL_REGISTRY=self.registry, USERDOMAIN="RECEPCION", ARCADEL_ELEVATED="0",
                       ProgramFiles=self.program_files, ProgramW6432=self.program_files)
        env.pop("COPIA_CONTRASENA", None)
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def terminal(self, *args, **env):
        return Terminal([self.native, "instalar"] + list(args), self.wizard_env(**env))

    def piped(self, *args, stdin="", **env):
        """A run with piped standard streams; stdout as text, carriage returns kept."""
        r = subprocess.run([self.native, "instalar"] + list(args), env=self.wizard_env(**env), capture_output=True,
                           input=stdin.encode("utf-8"), timeout=300)
        r.stdout = r.stdout.decode("utf-8", "replace")
        return r

    def log_path(self):
        return os.path.join(self.state, "copia.log")

    def installed(self):
        """The program copy in the program folder."""
        return os.path.join(self.programs, "arcadel.exe")


def lines_of(stdout):
    return stdout.split("\n")


class FirstInstallTest(unittest.TestCase):
    def test_first_install_then_a_second_run(self):
        with InstallClinic() as c:
            dest = os.path.join(c.state, "copias")
            t = c.terminal("--pausa")
            t.expect("  Gesden encontrado.\n\n" + ENTER)
            t.enter()
            t.expect(BOX[-2])
            # Eleven characters, twelve bytes: too short. Then two that differ.
            t.password("  Contraseña:  ", "Contraseñ@1")
            t.expect("  Es demasiado corta: al menos 12 caracteres.")
            t.password("  Contraseña:  ", PASSWORD)
            t.password("  Repítela:    ", PASSWORD + "x")
            t.expect("  No coinciden. Vuelve a escribirlas.")
            t.password("  Contraseña:  ", PASSWORD)
            t.password("  Repítela:    ", PASSWORD)
            t.expect("¿La has guardado fuera de este ordenador?\n\n" + ENTER)
            t.enter()
            t.expect("  Pulsa Intro para usar esta carpeta, o escribe otra:")
            t.enter()
            t.expect(SECOND_PROMPT)
            t.enter()
            t.expect(AFTER_RESULTS)
            t.enter()
            t.expect("  Pulsa Intro para abrir la página de descarga de Google.")
            t.enter()
            t.expect("  Pulsa Intro para cerrar esta ventana.")
            t.enter()
            code, screen = t.finish()
            st = c.status()
            want = (PAGE1 + ["  Gesden encontrado.", "", ENTER, ""] +
                    PAGE2_ASK + ["  Contraseña:  ", "  Es demasiado corta: al menos 12 caracteres.",
                                 "  Contraseña:  ", "  Repítela:    ", "  No coinciden. Vuelve a escribirlas.",
                                 "  Contraseña:  ", "  Repítela:    "] + CHOSEN + [ENTER, ""] +
                    page3(dest) + ["  Pulsa Intro para usar esta carpeta, o escribe otra:", ""] + SECOND_ASK + [""] +
                    PAGE4 + [bar("Preparado"), bar("Copia hecha"), bar("Prueba terminada")] +
                    results(st["zip_bytes"]) + [ENTER, ""] +
                    page5(dest, st["zip_bytes"]) + ["  Pulsa Intro para abrir la página de descarga de Google.", ""] +
                    CLOSING + ["", "  Pulsa Intro para cerrar esta ventana.", "", ""])
            self.assertEqual(screen, want, "\n".join(screen))
            self.assertEqual(code, 0)
            for line in screen:
                self.assertLessEqual(len(line), 80, line)

            # What the run left: configuration, login, archive, task, program copy, entry.
            cfg = c.saved()
            self.assertEqual((cfg["sql_server"], cfg["destino"]), (c.server_text, dest))
            self.assertEqual(c.unseal(cfg["contrasena_copias"]), PASSWORD)
            self.assertEqual((st["status"], st["verificada"]), ("ok", True))
            self.assertEqual(seven_zip(["t", st["archivo"]], PASSWORD).returncode, 0)
            exe = c.installed()
            self.assertTrue(os.path.isfile(exe))
            self.assertEqual(c.calls("schtasks"), [["/Create", "/TN", "Arcadel", "/XML",
                                                    os.path.join(c.state, "tarea.xml"), "/F"]])
            self.assertEqual(c.entry(), {
                "DisplayName": "Arcadel (copia de seguridad de Gesden)", "Publisher": "Velmora",
                "DisplayVersion": "0.3.1", "DisplayIcon": exe, "InstallLocation": c.programs,
                "UninstallString": '"%s" desinstalar --pausa' % exe, "NoModify": 1, "NoRepair": 1})
            self.assertEqual(c.calls("tasklist"), [["/FI", "IMAGENAME eq GoogleDriveFS.exe", "/NH"]] * 2)
            self.assertEqual(c.calls("rundll32"), [["url.dll,FileProtocolHandler", URL]])
            self.assertEqual(c.calls("runas"), [])
            log = c.log()
            self.assertIn(" instalador 0.3.1\n", log)
            self.assertIn(" instalador: Gesden en %s\n" % c.server_text, log)
            self.assertIn(" instalador: ok (%s, %s)\n" % (c.server_text, dest), log)
            # Setup's output reached the log, the password never.
            self.assertIn("OK: contraseña de las copias recibida (no se muestra).\n", log)
            self.assertNotIn(PASSWORD, log)

            # A second run: the password stays, the stored folder is proposed; the
            # folder prompt refuses a relative path and takes a quoted one, cleaned.
            # Google Drive for desktop is there now, so nothing is offered.
            os.makedirs(os.path.join(c.program_files, "Google", "Drive File Stream"))
            other = os.path.join(c.root, "Copias de la clínica")
            t = c.terminal()
            t.expect(ENTER)
            t.enter()
            t.expect(KEEP_OR_NEW)
            t.enter()
            t.expect("  Pulsa Intro para usar esta carpeta, o escribe otra:")
            t.enter("copias")
            t.expect("  Escribe la ruta completa, por ejemplo /media/usb/Copias.\n"
                     "  Pulsa Intro para usar esta carpeta, o escribe otra:")
            t.enter('  "%s//viejas/../"  ' % other)
            t.expect(SECOND_PROMPT)
            t.enter()
            t.expect(AFTER_RESULTS)
            t.enter()
            # Page 5 waits before the closing page pushes it out of the window.
            t.expect("Gmail).\n\n" + ENTER)
            t.enter()
            code, screen = t.finish()
            self.assertEqual(code, 0, "\n".join(screen))
            first_archive = st["archivo"]
            st = c.status()
            want = (PAGE2_KEEP_ASKED + page3(dest) +
                    ["  Pulsa Intro para usar esta carpeta, o escribe otra:", "copias",
                     "  Escribe la ruta completa, por ejemplo /media/usb/Copias.",
                     "  Pulsa Intro para usar esta carpeta, o escribe otra:", '  "%s//viejas/../"  ' % other] +
                    SECOND_ASK + [""] + PAGE4 + [bar("Preparado"), bar("Copia hecha"), bar("Prueba terminada")] +
                    results(st["zip_bytes"]) + [ENTER, ""] + page5(other, st["zip_bytes"], drive_installed=True) + [ENTER, ""] +
                    CLOSING + [""])
            start = screen.index(PAGE2_KEEP_ASKED[3]) - 3
            self.assertEqual(screen[start:], want, "\n".join(screen))
            self.assertEqual(c.saved()["destino"], other)
            self.assertTrue(st["archivo"].startswith(other + os.sep), st)
            self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), PASSWORD)
            self.assertTrue(os.path.exists(first_archive))
            self.assertEqual(len(c.calls("rundll32")), 1)

            # "--carpeta" outranks the stored folder, also without questions.
            third = os.path.join(c.root, "Terceras")
            r = c.piped("--sin-preguntas", "--carpeta", third, "--pausa")
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("\n".join(page3(third)), r.stdout)
            self.assertEqual(c.saved()["destino"], third)


class UnattendedTest(unittest.TestCase):
    def test_password_from_the_environment_and_nothing_asked(self):
        with InstallClinic() as c:
            for value in (None, "", "Clave-corta"):
                r = c.piped("--sin-preguntas", "--pausa", COPIA_CONTRASENA=value)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertTrue(r.stdout.endswith("\n".join(
                    PAGE2_ASK + para("Falta la contraseña (COPIA_CONTRASENA, al menos 12 caracteres).") + [""])),
                    r.stdout)
                self.assertFalse(os.path.exists(os.path.join(c.state, "config.json")))
            self.assertNotIn("copia_arcadel", [l["name"] for l in c.srv.state()["logins"]])

            # Twelve characters are enough; --sin-tarea: no task and no nightly line.
            r = c.piped("--sin-preguntas", "--pausa", "--sin-tarea", COPIA_CONTRASENA="Contraseñ@12")
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertNotIn("Pulsa Intro", r.stdout)
            st = c.status()
            out = lines_of(r.stdout)
            want = (PAGE2_ASK + ["  Contraseña:  ••••••••••••", "  Repítela:    ••••••••••••"] + CHOSEN +
                    page3(os.path.join(c.state, "copias")) + PAGE4 +
                    ["\r  [" + "░" * 24 + "]   0 %  " + "Preparando".ljust(34) + "\r" + bar("Preparado")])
            self.assertEqual(out[out.index(PAGE2_ASK[3]) - 3:][:len(want)], want, r.stdout)
            self.assertIn("\n".join(results(st["zip_bytes"], task=False) +
                                    page5(os.path.join(c.state, "copias"), st["zip_bytes"]) + CLOSING), r.stdout)
            self.assertEqual(c.calls("schtasks"), [])
            # Without the task the program copy is installed all the same, for the entry to run.
            self.assertEqual(c.entry()["UninstallString"], '"%s" desinstalar --pausa' % c.installed())
            with open(c.installed(), "rb") as a, open(c.native, "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertFalse(os.path.exists(os.path.join(c.programs, "arcadel-silent.exe")))
            self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), "Contraseñ@12")
            self.assertEqual(c.calls("rundll32"), [])


class StoredPasswordTest(unittest.TestCase):
    def test_password_sealed_by_another_user_is_chosen_again(self):
        with InstallClinic() as c:
            # Setup was run by another Windows user: this one cannot unseal the password.
            other_home = os.path.join(c.root, "otro")
            os.makedirs(other_home)
            sealed = subprocess.run([SEAL], input="Clave-del-otro-2025\n", capture_output=True, text=True,
                                    env=c.env(HOME=other_home), check=True).stdout.strip()
            stored_dest = os.path.join(c.root, "Copias de antes")
            cfg = c.config()
            cfg.update({"contrasena_copias": sealed, "destino": stored_dest})
            c.write_config(cfg)
            ask = header(2, "La contraseña de las copias") + para(
                "La contraseña guardada no la puede abrir este usuario de Windows (la eligió otro usuario). Las "
                "copias que ya hay siguen con la contraseña de antes.") + PAGE2_ASK[7:]

            r = c.piped("--sin-preguntas")
            self.assertEqual(r.returncode, 2, r.stdout)
            self.assertTrue(r.stdout.endswith("\n".join(
                ask + para("Falta la contraseña (COPIA_CONTRASENA, al menos 12 caracteres).") + [""])), r.stdout)

            r = c.piped("--sin-preguntas", COPIA_CONTRASENA=PASSWORD)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("\n".join(ask + ["  Contraseña:  ••••••••••••"]), r.stdout)
            # The clinic's folder is still the one proposed.
            self.assertIn("\n".join(page3(stored_dest)), r.stdout)
            self.assertEqual(c.saved()["destino"], stored_dest)
            self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), PASSWORD)
            self.assertEqual(c.status()["status"], "ok")
            self.assertIn("instalador: la contraseña guardada no se puede abrir: ", c.log())


class EndedInputTest(unittest.TestCase):
    def test_input_that_ends_before_the_work_changes_nothing(self):
        cases = [
            ("", PAGE1[-1] + "\n  Gesden encontrado.\n\n" + ENTER),
            ("\n", "  Contraseña:  "),
            ("\n%s\n" % PASSWORD, "  Contraseña:    Repítela:    "),
            # The second password came with the end of the input: it counts.
            ("\n%s\n%s" % (PASSWORD, PASSWORD),
             "  Contraseña:    Repítela:    \n  Contraseña elegida. ¿La has guardado fuera de este ordenador?\n\n" +
             ENTER),
            ("\n%s\n%s\n\n" % (PASSWORD, PASSWORD), "  Pulsa Intro para usar esta carpeta, o escribe otra:"),
            ("\n%s\n%s\n\ncopias\n" % (PASSWORD, PASSWORD),
             "  Escribe la ruta completa, por ejemplo /media/usb/Copias.\n"
             "  Pulsa Intro para usar esta carpeta, o escribe otra:"),
            ("\n%s\n%s\n\n\n" % (PASSWORD, PASSWORD), "\n".join(SECOND_ASK)),
        ]
        with InstallClinic() as c:
            for stdin, shown in cases:
                r = c.piped("--pausa", stdin=stdin)
                self.assertEqual(r.returncode, 2, (stdin, r.stdout))
                self.assertTrue(r.stdout.endswith(shown + "\n\n" + INPUT_ENDED + "\n\n  Pulsa Intro para cerrar esta "
                                                  "ventana.\n"), (stdin, r.stdout))
                self.assertFalse(os.path.exists(os.path.join(c.state, "config.json")))
                self.assertNotIn("copia_arcadel", [l["name"] for l in c.srv.state()["logins"]])

            # From page 4 on, a pause whose input has ended goes on.
            folder = os.path.join(c.root, "Copias")
            r = c.piped("--pausa", stdin="\n%s\n%s\n\n%s\n\n" % (PASSWORD, PASSWORD, folder))
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertTrue(r.stdout.endswith("\n".join(
                [ENTER] + page5(folder, c.status()["zip_bytes"]) +
                ["  Pulsa Intro para abrir la página de descarga de Google."] + CLOSING +
                ["", "  Pulsa Intro para cerrar esta ventana.", ""])), r.stdout)
            self.assertEqual(c.saved()["destino"], folder)
            self.assertEqual(c.calls("rundll32"), [])


class FailuresTest(unittest.TestCase):
    def run_failing(self, c, **env):
        env.setdefault("COPIA_CONTRASENA", PASSWORD)
        return c.piped("--sin-preguntas", **env)

    def test_setup_fails(self):
        with InstallClinic() as c:
            r = self.run_failing(c, FAKE_ICACLS_EXIT="5", FAKE_ICACLS_OUTPUT="Acceso denegado.\r\n")
            self.assertEqual(r.returncode, 1, r.stdout)
            staging = os.path.join(c.state, "temporal")
            self.assertTrue(r.stdout.endswith("\n".join(
                ["\r  [" + "░" * 24 + "]   0 %  " + "Preparando".ljust(34)] + fail_page(
                    "No se pudo preparar la carpeta %s." % staging,
                    ["Conectando con SQL Server con tu usuario de Windows...",
                     "Bases de datos a copiar: GDOC, GELITE, GRADIO",
                     'OK: usuario "copia_arcadel" creado: solo puede hacer copias (no puede escribir ni leer tablas).',
                     "ERROR dando permiso al servicio de SQL Server sobre %s : icacls: terminó con el código 5: Acceso "
                     "denegado." % staging],
                    c.log_path()))), r.stdout)
            self.assertIsNone(c.entry())
            self.assertEqual(c.calls("schtasks"), [])
            self.assertNotIn("COPIA_CONTRASENA", r.stdout)

    def test_first_backup_fails_with_the_status_error(self):
        failure = {"statement": "^BACKUP DATABASE", "database": "GDOC", "action": "error", "number": 3201,
                   "class": 16, "message": "Cannot open backup device 'x'. Operating system error 5."}
        with InstallClinic(gesden_scenario(backup_login=False, failures=[failure])) as c:
            r = self.run_failing(c)
            self.assertEqual(r.returncode, 1, r.stdout)
            error = c.status()["error"]
            self.assertIn("GDOC", error)
            self.assertTrue(r.stdout.endswith("\n".join(
                [""] + fail_page("La primera copia falló.", [error], c.log_path(), STAYS_WITH_TASK))), r.stdout)
            for line in r.stdout[r.stdout.index(RULE + "\n  Arcadel\n"):].split("\n"):
                self.assertLessEqual(len(line), 80, line)
            # The task stays, and so does the entry that removes it, written before it.
            self.assertEqual(len(c.calls("schtasks")), 1)
            self.assertEqual(c.entry()["UninstallString"], '"%s" desinstalar --pausa' % c.installed())
            self.assertTrue(os.path.isfile(c.installed()))
            entry_at = c.log().index("instalador: entrada en Aplicaciones escrita")
            self.assertLess(entry_at, c.log().index("Tarea programada «Arcadel» creada"))
            # Settings' uninstall command removes the task and the entry.
            # (The program is kept: no deletion outlives the test.)
            u = subprocess.run([c.installed(), "desinstalar", "--pausa", "--mantener-programa"],
                               env=c.wizard_env(ARCADEL_ELEVATED="1"), input=b"\n", capture_output=True, timeout=120)
            out = u.stdout.decode("utf-8", "replace")
            self.assertEqual(u.returncode, 0, out)
            self.assertEqual(c.calls("schtasks")[-1], ["/Delete", "/TN", "Arcadel", "/F"])
            self.assertIsNone(c.entry())

    def test_first_backup_that_finds_another_run_shows_what_was_logged(self):
        with InstallClinic() as c:
            os.makedirs(c.state)
            with open(os.path.join(c.state, "estado.json"), "w", encoding="utf-8") as f:
                json.dump({"at": "2026-01-02T00:30:00", "status": "error", "error": "error de otra noche",
                           "verificada": False}, f)
            with open(os.path.join(c.state, "copia.lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                r = self.run_failing(c)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertNotIn("error de otra noche", r.stdout)
            page = r.stdout[r.stdout.index("  Para tu técnico:"):]
            # The run's own reason, and only that.
            self.assertEqual(page, "\n".join(["  Para tu técnico:"] + detail(
                "COPIA FALLIDA: ya hay otra copia en marcha en este ordenador; esta no se hace (la otra sigue)") +
                detail("Registro completo: " + c.log_path()) + ["", ""]))

    def test_destination_full(self):
        """The destination (a 1 MiB tmpfs in a mount namespace of its own) cannot hold the
        first archive: opening the installer again would fail the same way, and the page
        says to choose another folder."""
        with tempfile.TemporaryDirectory() as tmp:
            template = os.path.join(tmp, "ruido.bak")
            with open(template, "wb") as f:
                f.write(random.Random(3).randbytes(2 << 20))
            with InstallClinic(gesden_scenario(backup_login=False, template=template)) as c:
                small = os.path.join(c.root, "USB pequeño")
                os.makedirs(small)
                script = 'mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec "$@"'
                r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", small,
                                    c.native, "instalar", "--sin-preguntas", "--carpeta", small],
                                   env=c.wizard_env(COPIA_CONTRASENA=PASSWORD), capture_output=True, timeout=300)
                out = r.stdout.decode("utf-8", "replace")
                self.assertEqual(r.returncode, 1, out + r.stderr.decode("utf-8", "replace"))
                error = c.status()["error"]
                self.assertIn("copiar a %s" % small, error)
                self.assertTrue(out.endswith("\n".join([""] + fail_page(
                    "La primera copia falló.", [error], c.log_path(), STAYS_WITH_TASK,
                    again="La carpeta %s no tiene sitio para las copias. Vuelve a abrir el instalador y elige otra "
                          "carpeta, en un disco con más sitio libre." % small))), out)

    def test_restore_test_fails(self):
        failure = {"statement": "^RESTORE DATABASE", "action": "error", "number": 3257, "class": 16,
                   "message": "There is insufficient free space on disk volume."}
        with InstallClinic(gesden_scenario(backup_login=False, failures=[failure])) as c:
            r = self.run_failing(c)
            self.assertEqual(r.returncode, 1, r.stdout)
            page = r.stdout[r.stdout.index("\n".join(header(0, "No se ha terminado"))):]
            self.assertTrue(page.startswith("\n".join(header(0, "No se ha terminado") + para(
                "La prueba de restauración falló. No se ha cambiado nada en los datos de Gesden."))), page)
            details = page[page.index("  Para tu técnico:\n"):].splitlines()[1:]
            # Four lines of the report, wrapped under their indent, the log path and the empty line.
            log_lines = detail("Registro completo: " + c.log_path())
            self.assertEqual(details[-len(log_lines) - 1:], log_lines + [""], page)
            self.assertGreater(len(details), 4 + len(log_lines), page)
            self.assertIn("RESULTADO: la prueba de restauración FALLÓ (ver arriba).", "\n".join(details))
            for line in details:
                self.assertTrue(line == "" or (line.startswith("    ") and len(line) <= 79), line)
            self.assertIn("\n".join(para(STAYS_WITH_TASK)), page)
            self.assertIsNotNone(c.entry())
            self.assertEqual(c.status()["status"], "ok")


class OneInstallerTest(unittest.TestCase):
    def test_a_second_installer_or_setup_while_one_runs_changes_nothing(self):
        with InstallClinic() as c:
            os.makedirs(c.state)
            # Another installer holds the lock, as a window left open at page 2 does.
            with open(os.path.join(c.state, "instalacion.lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                r = c.piped("--sin-preguntas", COPIA_CONTRASENA=PASSWORD)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(r.stdout, "\n".join(PAGE1 + header(0, "Ya hay otro instalador abierto") + para(
                    "En este ordenador ya hay otra ventana del instalador de Arcadel (o una configuración o una "
                    "desinstalación) en marcha. Termina en esa ventana: esta se cierra sin cambiar nada.") + [""]))
                s = c.run("configurar", "--servidor", c.server_text, COPIA_CONTRASENA=PASSWORD)
                self.assertEqual(s.returncode, 1, s.stdout)
                self.assertIn("ERROR: ya hay un instalador, una configuración o una desinstalación de Arcadel en "
                              "marcha en este ordenador. Espera a que termine: esta no cambia nada.\n", s.stdout)
                self.assertFalse(os.path.exists(os.path.join(c.state, "config.json")))
                self.assertNotIn("copia_arcadel", [l["name"] for l in c.srv.state()["logins"]])
                self.assertEqual(c.calls("schtasks"), [])
            # Once the other has ended, the same run installs.
            r = c.piped("--sin-preguntas", COPIA_CONTRASENA=PASSWORD)
            self.assertEqual(r.returncode, 0, r.stdout)


class SearchAndRightsTest(unittest.TestCase):
    def test_not_found(self):
        with InstallClinic() as c:
            down = "127.0.0.1,%d" % free_port()
            r = c.piped("--servidor", down, "--pausa")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual(r.stdout, "\n".join(PAGE1 + [""] + para(NOT_FOUND) +
                                                 ["", "  Pulsa Intro para cerrar esta ventana.", ""]))
            messages = c.log_messages()
            self.assertEqual(messages[0], "instalador 0.3.1")
            self.assertTrue(messages[1].startswith("instalador: %s: " % down), messages)
            self.assertTrue(messages[2].startswith("instalador: "), messages)
            self.assertFalse(os.path.exists(os.path.join(c.state, "config.json")))

    def test_not_sysadmin_in_an_elevated_process(self):
        sc = gesden_scenario(backup_login=False, extra_logins=[{"name": "auxiliar", "type": "U"}])
        with InstallClinic(sc) as c:
            r = c.piped(USERNAME="auxiliar", ARCADEL_ELEVATED="1")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual(r.stdout, "\n".join(PAGE1 + header(0, "Este usuario no puede copiar Gesden") + para(
                "Este usuario de Windows no tiene permiso para copiar Gesden. No se ha instalado nada.") + para(
                RECEPTION_RULE) + ["  Para tu técnico:"] + detail(
                "Hace falta que el usuario de Windows RECEPCION\\auxiliar sea administrador (sysadmin) de la "
                "instancia de SQL Server de Gesden (%s)." % c.server_text) + detail(
                "Registro completo: " + c.log_path()) + ["", ""]))
            self.assertEqual(c.calls("runas"), [])

            # Refused outright in an elevated process: a page of its own (RefusedAndStoppedTest).
            r = c.piped("--servidor", c.server_text, USERNAME="desconocido", ARCADEL_ELEVATED="1")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertTrue(r.stdout.endswith("\n".join(refused_page(c, "RECEPCION\\desconocido"))), r.stdout)
            self.assertIn("instalador: SQL Server no acepta este usuario de Windows", c.log_messages())

    def test_unattended_install_that_needs_elevation_stops_first(self):
        sc = gesden_scenario(backup_login=False, extra_logins=[{"name": "auxiliar", "type": "U"}])
        with InstallClinic(sc) as c:
            r = c.piped("--sin-preguntas", "--servidor", c.server_text, USERNAME="auxiliar",
                        COPIA_CONTRASENA=PASSWORD)
            self.assertEqual(r.returncode, 2, r.stdout)
            self.assertEqual(r.stdout, "\n".join(PAGE1 + [
                "", "ERROR: la instalación sin preguntas se ejecuta desde una consola de administrador.", ""]))
            self.assertEqual(c.calls("runas"), [])
            self.assertFalse(os.path.exists(os.path.join(c.state, "config.json")))

    def test_elevation_needed(self):
        sc = gesden_scenario(backup_login=False, extra_logins=[{"name": "auxiliar", "type": "U"}])
        folder = "C:\\Copias de Gesden\\"
        with InstallClinic(sc) as c:
            cases = [
                # A login without rights, and a Windows user the server refuses: both ask.
                ("auxiliar", {}, 0, []),
                ("desconocido", {}, 0, []),
                ("auxiliar", {"FAKE_RUNAS_EXIT": "1", "FAKE_RUNAS_OUTPUT": "1223\r\n"}, 1, para(
                    "No se ha instalado nada. Vuelve a abrir el instalador y pulsa «Sí» cuando Windows pregunte.")),
                ("auxiliar", {"FAKE_RUNAS_EXIT": "1", "FAKE_RUNAS_OUTPUT": "1155\r\n"}, 1, para(
                    "No se pudo pedir el permiso de administrador: runas: terminó con el código 1: 1155")),
            ]
            for user, env, code, shown in cases:
                shutil.rmtree(c.records, ignore_errors=True)
                # The server is named: a refused login would otherwise also try localhost\INFOMED.
                r = c.piped("--servidor", c.server_text, "--carpeta", folder, "--pausa", "sobrante", USERNAME=user,
                            stdin="\n", **env)
                self.assertEqual(r.returncode, code, (user, env, r.stdout))
                self.assertEqual(r.stdout, "\n".join(PAGE1 + [""] + para(ELEVATION) + shown + [
                    "", "  Pulsa Intro para cerrar esta ventana.", ""]), (user, env))
                # The elevated wizard learns who opened it: the Linux stand-in of the SID.
                params = ('instalar --pausa --usuario-windows S-1-22-1-%d --servidor %s --carpeta '
                          '"C:\\Copias de Gesden\\\\" --pausa sobrante' % (os.getuid(), c.server_text))
                self.assertEqual(c.calls("runas"), [[c.native, params, os.path.dirname(c.native)]])
            self.assertFalse(os.path.exists(os.path.join(c.state, "config.json")))


def slow_backup(seconds, **kw):
    """A server on which setup has not run, whose backup of GDOC takes seconds."""
    return gesden_scenario(backup_login=False, failures=[
        {"statement": "^BACKUP DATABASE", "database": "GDOC", "action": "delay", "seconds": seconds}], **kw)


def through_page3(t, folder=""):
    """Types a run to the folder prompt and answers it."""
    t.expect("  Gesden encontrado.\n\n" + ENTER)
    t.enter()
    t.password("  Contraseña:  ", PASSWORD)
    t.password("  Repítela:    ", PASSWORD)
    t.expect("¿La has guardado fuera de este ordenador?\n\n" + ENTER)
    t.enter()
    t.expect("  Pulsa Intro para usar esta carpeta, o escribe otra:")
    t.enter(folder)
    if not folder:
        t.expect(SECOND_PROMPT)
        t.enter()


class TypedAheadTest(unittest.TestCase):
    def test_enters_typed_while_the_backup_runs_answer_nothing_later(self):
        with InstallClinic(slow_backup(4)) as c:
            t = c.terminal("--pausa")
            through_page3(t)
            t.expect("] 100 %  Preparado")
            # Three impatient Enters while the first backup runs.
            for _ in range(3):
                t.enter()
            t.expect(AFTER_RESULTS)
            time.sleep(1.5)
            self.assertIsNone(t.proc.poll(), t.text())
            self.assertNotIn("Subirla a Google Drive", t.text())
            t.enter()
            t.expect("  Pulsa Intro para abrir la página de descarga de Google.")
            time.sleep(1)
            self.assertEqual(c.calls("rundll32"), [])
            t.enter()
            t.expect("  Pulsa Intro para cerrar esta ventana.")
            time.sleep(1)
            self.assertIsNone(t.proc.poll(), t.text())
            t.enter()
            code, screen = t.finish()
            self.assertEqual(code, 0, "\n".join(screen))
            self.assertEqual(c.calls("rundll32"), [["url.dll,FileProtocolHandler", URL]])
            self.assertEqual(screen[-len(CLOSING) - 4:], CLOSING + ["", "  Pulsa Intro para cerrar esta ventana.", "",
                                                                    ""])


class NewPasswordTest(unittest.TestCase):
    def test_kept_or_new_password_on_a_second_run(self):
        other = "Otra clave de copias 2027"
        new_para = para("Esta clínica ya tiene su contraseña de las copias, pero se ha dado una nueva "
                        "(COPIA_CONTRASENA). Las copias nuevas se cifrarán con la nueva; las que ya hay siguen con "
                        "la de antes, así que guarda las dos.")
        with InstallClinic() as c:
            r = c.piped("--sin-preguntas", COPIA_CONTRASENA=PASSWORD)
            self.assertEqual(r.returncode, 0, r.stdout)
            # The daily rule keeps one archive a day: the first one is kept aside.
            old_archive = os.path.join(c.root, "de-antes.zip")
            shutil.copyfile(c.status()["archivo"], old_archive)

            # The stored password given again: kept.
            r = c.piped("--sin-preguntas", COPIA_CONTRASENA=PASSWORD)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("\n".join(PAGE2_KEEP + page3(c.dest)), r.stdout)
            # Another one too short: nothing changes.
            r = c.piped("--sin-preguntas", COPIA_CONTRASENA="corta")
            self.assertEqual(r.returncode, 2, r.stdout)
            self.assertTrue(r.stdout.endswith("\n".join(header(2, "La contraseña de las copias") + para(
                "Falta la contraseña (COPIA_CONTRASENA, al menos 12 caracteres).") + [""])), r.stdout)
            self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), PASSWORD)

            # At a console the page asks: a word that is not NUEVA is asked again; NUEVA
            # chooses a new one, typed twice, and the page says what it means.
            typed = "Clave nueva de la clínica"
            t = c.terminal()
            t.expect(ENTER)
            t.enter()
            t.expect(KEEP_OR_NEW)
            t.enter("otra")
            t.expect("  Escribe NUEVA, o pulsa Intro sin escribir nada.\n" + KEEP_OR_NEW)
            t.enter("Nueva")
            t.expect(BOX[-2])
            t.password("  Contraseña:  ", typed)
            t.password("  Repítela:    ", typed)
            t.expect("¿La has guardado fuera de este ordenador?\n\n" + ENTER)
            t.enter()
            t.expect("  Pulsa Intro para usar esta carpeta, o escribe otra:")
            t.enter()
            t.expect(SECOND_PROMPT)
            t.enter()
            t.expect(AFTER_RESULTS)
            t.enter()
            t.expect("  Pulsa Intro para abrir la página de descarga de Google.")
            t.enter()
            code, screen = t.finish()
            self.assertEqual(code, 0, "\n".join(screen))
            want = ([KEEP_OR_NEW, "otra", "  Escribe NUEVA, o pulsa Intro sin escribir nada.", KEEP_OR_NEW, "Nueva", ""] +
                    para("Las copias nuevas se cifrarán con la contraseña nueva. Las que ya hay siguen con la de "
                         "antes: guarda las dos, porque sin la de antes no se pueden abrir las copias anteriores.") +
                    PAGE2_ASK[7:] + ["  Contraseña:  ", "  Repítela:    "] + CHOSEN)
            start = screen.index(KEEP_OR_NEW)
            self.assertEqual(screen[start:start + len(want)], want, "\n".join(screen))
            asked = para("Esta clínica ya tiene su contraseña de las copias. Si la has perdido o la conoce quien no "
                         "debe, elige una nueva.")
            self.assertEqual(screen[start - len(asked):start], asked)
            self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), typed)
            self.assertEqual(seven_zip(["t", c.status()["archivo"]], typed).returncode, 0)
            self.assertEqual(seven_zip(["t", old_archive], PASSWORD).returncode, 0)
            c.write_config(dict(c.saved(), contrasena_copias=c.seal(PASSWORD)))
            opened = c.calls("rundll32")

            # Another one, at a console of an elevated wizard: page 2 says what happens.
            t = c.terminal(COPIA_CONTRASENA=other, ARCADEL_ELEVATED="1")
            t.expect(ENTER)
            t.enter()
            t.expect("guarda las dos.\n\n" + ENTER)
            t.enter()
            t.expect("  Pulsa Intro para usar esta carpeta, o escribe otra:")
            t.enter()
            t.expect(SECOND_PROMPT)
            t.enter()
            t.expect(AFTER_RESULTS)
            t.enter()
            t.expect("Gmail).\n\n" + ENTER)
            t.enter()
            code, screen = t.finish()
            self.assertEqual(code, 0, "\n".join(screen))
            start = screen.index(PAGE2_KEEP[3]) - 3
            self.assertEqual(screen[start:start + 7 + len(new_para) + 2],
                             header(2, "La contraseña de las copias") + new_para + [ENTER, ""])
            # Elevated: the browser is not opened from here; the address is on the page.
            self.assertIn("\n".join(page5(c.dest, c.status()["zip_bytes"])), "\n".join(screen))
            self.assertNotIn("  Pulsa Intro para abrir la página de descarga de Google.", screen)
            self.assertEqual(c.calls("rundll32"), opened)
            for line in screen:
                self.assertLessEqual(len(line), 80, line)
            self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), other)
            new_archive = c.status()["archivo"]
            self.assertEqual(seven_zip(["t", old_archive], PASSWORD).returncode, 0)
            self.assertEqual(seven_zip(["t", new_archive], other).returncode, 0)
            self.assertNotEqual(seven_zip(["t", new_archive], PASSWORD).returncode, 0)


class FolderCheckTest(unittest.TestCase):
    def test_an_unusable_folder_is_said_and_asked_again(self):
        cannot_make = wrap("No se puede usar esa carpeta: no se puede crear (falta permiso, o hay un archivo con ese "
                           "nombre).")
        with InstallClinic() as c:
            blocker = os.path.join(c.root, "un-archivo")
            with open(blocker, "w") as f:
                f.write("x")
            bad = os.path.join(blocker, "Copias")

            # Without questions the folder is checked too, before anything changes.
            r = c.piped("--sin-preguntas", "--carpeta", bad, COPIA_CONTRASENA=PASSWORD)
            self.assertEqual(r.returncode, 2, r.stdout)
            self.assertTrue(r.stdout.endswith("\n".join(page3(bad) + cannot_make + [""])), r.stdout)
            self.assertFalse(os.path.exists(os.path.join(c.state, "config.json")))
            self.assertNotIn("copia_arcadel", [l["name"] for l in c.srv.state()["logins"]])

            good = os.path.join(c.root, "Copias buenas")
            t = c.terminal()
            through_page3(t, bad)
            t.expect("\n".join(cannot_make) + "\n  Pulsa Intro para usar esta carpeta, o escribe otra:")
            t.enter(good)
            t.expect(SECOND_PROMPT)
            t.enter()
            t.expect(AFTER_RESULTS)
            t.enter()
            t.expect("  Pulsa Intro para abrir la página de descarga de Google.")
            t.enter()
            code, screen = t.finish()
            self.assertEqual(code, 0, "\n".join(screen))
            start = screen.index(page3(c.dest)[3]) - 3
            self.assertEqual(screen[start:start + len(page3(c.dest)) + 4 + len(cannot_make)], page3(c.dest) + [
                "  Pulsa Intro para usar esta carpeta, o escribe otra:", bad] + cannot_make + [
                "  Pulsa Intro para usar esta carpeta, o escribe otra:", good])
            self.assertEqual(c.saved()["destino"], good)
            self.assertEqual([n for n in os.listdir(good) if not n.endswith(".zip")], [])
            self.assertIn("instalador: carpeta %s: " % bad, c.log())


    def test_a_usb_disk_for_a_second_copy(self):
        with InstallClinic() as c:
            usb = os.path.join(c.root, "usb")
            os.makedirs(usb)
            second = os.path.join(usb, "Copias")
            answers = ["", PASSWORD, PASSWORD, "", "", "copias", c.dest, second, ""]
            r = c.piped(stdin="\n".join(answers))
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("\n".join(SECOND_ASK + ["  Escribe la ruta completa, por ejemplo E:\\Copias.", SECOND_PROMPT,
                                                  "  Esa carpeta es la de las copias: la segunda tiene que estar en "
                                                  "otro disco.", SECOND_PROMPT] + PAGE4), r.stdout)
            for line in r.stdout.replace("\r", "\n").split("\n"):
                self.assertLessEqual(len(line), 80, line)
            self.assertEqual(c.saved()["segunda_carpeta"], second)
            st = c.status()
            self.assertEqual(st["segunda_copia"], "hecha", st)
            self.assertEqual(os.listdir(second), [os.path.basename(st["archivo"])])


class RefusedAndStoppedTest(unittest.TestCase):
    def test_a_refused_login_has_its_own_page(self):
        with InstallClinic() as c:
            t = c.terminal("--pausa", "--servidor", c.server_text, USERNAME="desconocido", ARCADEL_ELEVATED="1")
            t.expect("  Pulsa Intro para cerrar esta ventana.")
            t.enter()
            code, screen = t.finish()
            self.assertEqual(code, 1, "\n".join(screen))
            self.assertEqual(screen, PAGE1 + [""] + refused_page(c, "RECEPCION\\desconocido")[:-1] + [
                "", "  Pulsa Intro para cerrar esta ventana.", "", ""])
            self.assertNotIn(NOT_FOUND.split()[0] + " " + NOT_FOUND.split()[1], "\n".join(screen))
            for line in screen:
                self.assertLessEqual(len(line), 80, line)

    def test_a_stopped_instance_has_its_own_page(self):
        with InstallClinic(instances={"INFOMED": "127.0.0.1,%d" % free_port()}) as c:
            r = c.piped(ARCADEL_ELEVATED="1")
            self.assertEqual(r.returncode, 1, r.stdout)
            page = r.stdout[r.stdout.index(RULE + "\n  Arcadel\n"):]
            self.assertTrue(page.startswith("\n".join([RULE, "  Arcadel", "  SQL Server está parado", RULE, ""] + para(
                "El SQL Server de Gesden (INFOMED) está instalado en este ordenador, pero no responde: está parado. "
                "No se ha instalado nada.") + para(
                "Reinicia el ordenador y vuelve a abrir el instalador. Si sigue igual, llama a tu técnico.") +
                ["  Para tu técnico:", "    Arranca el servicio «SQL Server (INFOMED)» en Servicios de Windows;"])),
                page)
            self.assertTrue(page.endswith("\n".join(detail("Registro completo: " + c.log_path()) + ["", ""])), page)
            # The connection's own error, as the log has it.
            reason = c.log_messages()[1].split(": ", 2)[2]
            self.assertIn(" no responde: " + reason.split()[0], page)
            self.assertNotIn("No encuentro", page)
            for line in page.split("\n"):
                self.assertLessEqual(len(line), 80, line)


class AnotherWindowsUserTest(unittest.TestCase):
    def test_elevated_as_another_user_changes_nothing(self):
        with InstallClinic() as c:
            other = "S-1-5-21-1004336348-1177238915-682003330-1001"
            r = c.piped("--pausa", "--usuario-windows", other, ARCADEL_ELEVATED="1", COPIA_CONTRASENA=PASSWORD,
                        stdin="\n")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual(r.stdout, "\n".join(header(0, "No se ha instalado") + para(
                "Windows ha dado el permiso de administrador a otro usuario de Windows, no al que abrió el "
                "instalador. Con ese otro usuario la copia de cada noche no se haría nunca, así que no se ha cambiado "
                "nada.") + para(RECEPTION_RULE) + ["  Para tu técnico:"] + detail(
                "Haz administrador a ese usuario, abre el instalador desde su sesión y, cuando Windows pregunte, "
                "acepta con ese mismo usuario.") + detail(
                "Usuario que abrió el instalador: " + other) + [
                "    Usuario con el permiso: S-1-22-1-%d" % os.getuid(), "",
                "", "  Pulsa Intro para cerrar esta ventana.", ""]))
            # Nothing: no state directory, no log, no connection, no task.
            self.assertFalse(os.path.exists(c.state))
            self.assertEqual(c.srv.statements("login"), [])
            self.assertEqual(c.calls("schtasks"), [])

            # The same user, given the same way, installs.
            r = c.piped("--sin-preguntas", "--usuario-windows", "s-1-22-1-%d" % os.getuid(), ARCADEL_ELEVATED="1",
                        COPIA_CONTRASENA=PASSWORD)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertEqual(c.status()["status"], "ok")


class WindowsInstallTest(unittest.TestCase):
    """arcadel.exe under Wine installs for real: Wine's schtasks, registry and
    DPAPI; then the installed copy backs up, reports and restores."""
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix-instalar")

    def wine(self, *args, env=None, timeout=300):
        full = dict(os.environ, WINEPREFIX=self.PREFIX, USER="recepcion", LOGNAME="recepcion", USERNAME="recepcion")
        full.pop("COPIA_CONTRASENA", None)
        full.update(env or {})
        return subprocess.run([util.WINE] + list(args), env=full, capture_output=True, text=True, encoding="utf-8",
                              errors="replace", timeout=timeout)

    def clean(self):
        self.wine("schtasks", "/Delete", "/TN", "Arcadel", "/F")
        self.wine("reg", "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Arcadel", "/f")
        shutil.rmtree(self.state, ignore_errors=True)
        shutil.rmtree(os.path.join(self.PREFIX, "drive_c", "Program Files", "Arcadel"), ignore_errors=True)

    def with_drive_app(self, sc):
        """A clean prefix for scenario sc, with Google Drive for desktop there: page 5 offers no
        browser, and the run ends."""
        drive_c = os.path.join(self.PREFIX, "drive_c")
        self.state = os.path.join(drive_c, "ProgramData", "Arcadel")
        sc["drives"] = {"C": drive_c, "Z": "/"}
        self.clean()
        self.addCleanup(self.clean)
        os.makedirs(os.path.join(drive_c, "Program Files", "Google", "Drive File Stream"), exist_ok=True)
        self.addCleanup(shutil.rmtree, os.path.join(drive_c, "Program Files", "Google"), True)
        return sc

    def console(self, c, timeout):
        """The wizard at Wine's console on a pseudo-terminal."""
        env = dict(os.environ, WINEPREFIX=self.PREFIX, USER="recepcion", LOGNAME="recepcion", USERNAME="recepcion",
                   WINEDEBUG="-all")
        env.pop("COPIA_CONTRASENA", None)
        return Terminal([util.WINE, util.WINDOWS, "instalar", "--servidor", c.server_text], env, timeout=timeout,
                        raw=True)

    @staticmethod
    def to_the_first_backup(t, password):
        """From the password prompt: the password twice, the default folder, no USB disk."""
        t.password("Contraseña:", password)
        t.password("Repítela:", password)
        t.expect("Pulsa Intro para continuar.")
        t.enter()
        t.expect("Pulsa Intro para usar esta carpeta, o escribe otra:")
        t.enter()
        t.expect("Carpeta del disco USB (Intro: sin segunda copia):")
        t.enter()
        t.expect("Preparado")

    def test_unattended_install_under_wine(self):
        drive_c = os.path.join(self.PREFIX, "drive_c")
        self.state = os.path.join(drive_c, "ProgramData", "Arcadel")
        sc = gesden_scenario(backup_login=False, extra_logins=[{"name": "recepcion", "type": "U", "sysadmin": True}])
        sc["drives"] = {"C": drive_c, "Z": "/"}
        self.clean()
        self.addCleanup(self.clean)
        with Clinic(sc, configured=False) as c:
            r = self.wine(util.WINDOWS, "instalar", "--sin-preguntas", "--servidor", c.server_text,
                          env={"COPIA_CONTRASENA": PASSWORD})
            out = r.stdout.replace("\r\n", "\n")
            self.assertEqual(r.returncode, 0, out + r.stderr[-3000:])
            dest = "C:\\ProgramData\\Arcadel\\copias"
            self.assertIn("\n".join(page3(dest)), out)
            self.assertTrue(out.endswith("\n".join(CLOSING + [""])), out)
            self.assertIn("  ✓ Cada noche a las 00:30 se hará sola, sin abrir ninguna ventana.\n", out)
            installed = os.path.join(drive_c, "Program Files", "Arcadel", "arcadel.exe")
            with open(installed, "rb") as a, open(util.WINDOWS, "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertTrue(os.path.exists(os.path.join(drive_c, "windows", "system32", "tasks", "Arcadel")))
            q = self.wine("reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Arcadel")
            entry = q.stdout.replace("\r\n", "\n")
            exe = "C:\\Program Files\\Arcadel\\arcadel.exe"
            for name, kind, value in [("DisplayName", "REG_SZ", "Arcadel (copia de seguridad de Gesden)"),
                                      ("Publisher", "REG_SZ", "Velmora"), ("DisplayVersion", "REG_SZ", "0.3.1"),
                                      ("DisplayIcon", "REG_SZ", exe),
                                      ("InstallLocation", "REG_SZ", "C:\\Program Files\\Arcadel"),
                                      ("UninstallString", "REG_SZ", '"%s" desinstalar --pausa' % exe),
                                      ("NoModify", "REG_DWORD", "0x1"), ("NoRepair", "REG_DWORD", "0x1")]:
                self.assertIn("\n    %s    %s    %s\n" % (name, kind, value), entry)
            with open(os.path.join(self.state, "estado.json"), encoding="utf-8") as f:
                first = json.load(f)
            self.assertEqual((first["status"], first["verificada"]), ("ok", True))

            # The installed copy: another backup, the report and the restore test. The
            # host disk's fullness (Wine's C: is on it) stays out of the report's verdict.
            cfg_path = os.path.join(self.state, "config.json")
            with open(cfg_path, encoding="utf-8") as f:
                cfg = json.load(f)
            cfg["aviso_disco_pct"] = 100
            with open(cfg_path, "w", encoding="utf-8") as f:
                json.dump(cfg, f, ensure_ascii=False, indent=2)
            for args in (["ahora"], ["estado"], ["restaurar-prueba"]):
                r = self.wine(installed, *args)
                self.assertEqual(r.returncode, 0, (args, r.stdout + r.stderr[-3000:]))
            names = sorted(os.listdir(os.path.join(self.state, "copias")))
            self.assertGreaterEqual(len(names), 1)
            z = seven_zip(["t", os.path.join(self.state, "copias", names[-1])], PASSWORD)
            self.assertEqual(z.returncode, 0, z.stdout + z.stderr)

    def test_one_installer_at_a_time_and_a_new_password_under_wine(self):
        """A second run at a Wine console chooses a new password, and while its window is open
        setup changes nothing; the archives made before keep the old password."""
        sc = self.with_drive_app(gesden_scenario(
            backup_login=False, extra_logins=[{"name": "recepcion", "type": "U", "sysadmin": True}]))
        with Clinic(sc, configured=False) as c:
            r = self.wine(util.WINDOWS, "instalar", "--sin-preguntas", "--servidor", c.server_text,
                          env={"COPIA_CONTRASENA": PASSWORD})
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
            copias = os.path.join(self.state, "copias")
            old = sorted(os.listdir(copias))
            self.assertEqual(len(old), 1, old)
            # The clock moves on a minute, so that the second run's archive has a name of its own.
            time.sleep(61 - datetime.datetime.now().second)

            t = self.console(c, timeout=240)
            t.expect("Pulsa Intro para continuar.")
            busy = self.wine(util.WINDOWS, "configurar", "--servidor", c.server_text, env={"COPIA_CONTRASENA": "x" * 12})
            self.assertEqual(busy.returncode, 1, busy.stdout + busy.stderr[-3000:])
            self.assertIn("ERROR: ya hay un instalador, una configuración o una desinstalación de Arcadel en marcha en "
                          "este ordenador. Espera a que termine: esta no cambia nada.", busy.stdout.replace("\r\n", "\n"))
            t.enter()
            t.expect("o escribe NUEVA para elegir otra:")
            t.enter("NUEVA")
            new = "Otra clave de la clinica 2027"  # 7-Zip takes ASCII passwords only
            self.to_the_first_backup(t, new)
            t.expect("Pulsa Intro para continuar.")
            t.enter()
            t.expect("Subirla a Google Drive")
            t.expect("Pulsa Intro para continuar.")
            t.enter()
            code, _ = t.finish()
            self.assertEqual(code, 0, t.text())
            names = sorted(os.listdir(copias))
            self.assertEqual(len(names), 2, names)
            self.assertEqual(names[0], old[0])
            for name, password in ((names[0], PASSWORD), (names[1], new)):
                z = seven_zip(["t", os.path.join(copias, name)], password)
                self.assertEqual(z.returncode, 0, (name, z.stdout + z.stderr))
            z = seven_zip(["t", os.path.join(copias, names[1])], PASSWORD)
            self.assertNotEqual(z.returncode, 0)

    def test_enters_typed_during_the_backup_at_a_wine_console(self):
        """Wine's console on a pseudo-terminal: Enters typed while the first backup runs are
        thrown away (FlushConsoleInputBuffer) and answer no later pause."""
        sc = self.with_drive_app(slow_backup(5, extra_logins=[{"name": "recepcion", "type": "U", "sysadmin": True}]))
        with Clinic(sc, configured=False) as c:
            t = self.console(c, timeout=150)
            t.expect("Pulsa Intro para continuar.")
            t.enter()
            self.to_the_first_backup(t, PASSWORD)
            for _ in range(3):
                t.enter()
            t.expect("Pulsa Intro para continuar.")
            time.sleep(2)
            self.assertIsNone(t.proc.poll(), t.text())
            self.assertNotIn("Subirla a Google Drive", t.text())
            t.enter()
            t.expect("Subirla a Google Drive")
            t.expect("Pulsa Intro para continuar.")
            t.enter()
            code, _ = t.finish()
            self.assertEqual(code, 0, t.text())
            self.assertIn("Listo", t.text())


if __name__ == "__main__":
    unittest.main()

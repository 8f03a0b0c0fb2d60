"""Setup ("arcadel configurar") end to end through the native program, against
the test SQL Server, with the fake schtasks and icacls of tests/fakes first on
PATH."""
import json
import os
import shutil
import subprocess
import unittest

from tests.e2e import pe, util
from tests.e2e.clinic import LOGIN, WINDOWS_USER, Clinic, gesden_scenario, seven_zip

PASSWORD = "Clave-de-las-copias-2026"
ROLES = ["db_backupoperator", "db_denydatawriter"]

NEXT_STEP = ("Siguiente paso: «arcadel ahora» para la primera copia, y «arcadel restaurar-prueba» para comprobar que "
             "se puede recuperar.\n")
TASK_LINE = ("Tarea programada «Arcadel» creada: cada noche a las 00:30 mientras esta sesión de Windows esté abierta, "
             "y diez minutos después de cada inicio de sesión.\n")
RECEPTION_RULE = ("Arcadel se instala y se usa desde el usuario de Windows que se queda abierto en recepción. Ese "
                  "usuario tiene que ser administrador (sysadmin) del SQL Server de Gesden y, mientras se instala, "
                  "administrador de este ordenador.")
NOT_ADMIN = "ERROR: este usuario de Windows no es administrador (sysadmin) de SQL Server. " + RECEPTION_RULE + "\n"
BAD_RIGHTS = "ERROR: el usuario de copias no tiene exactamente los permisos esperados:"
INPUT_CLOSED = ("ERROR: no se pudo leer la contraseña (la entrada se ha cerrado); usa COPIA_CONTRASENA o ejecútalo "
                "en una consola.\n")
ASK = ("Elige la CONTRASEÑA DE LAS COPIAS (mínimo 12 caracteres). Guárdala fuera de este ordenador:\n"
       "sin ella, ninguna copia se puede abrir. No la podemos recuperar.\n")
PROMPTS = "Contraseña: Repítela:   "


def task_xml(user, exe):
    """The task definition as Task Scheduler is to get it: UTF-16LE with a byte
    order mark, surrogate pairs for characters outside the Basic Multilingual Plane."""
    def esc(s):
        return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    u, cmd, wd = esc(user), esc(exe), esc(os.path.dirname(exe))
    text = "\n".join([
        '<?xml version="1.0" encoding="UTF-16"?>',
        '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">',
        '  <RegistrationInfo>',
        '    <Description>Arcadel: copia diaria cifrada de la base de datos de Gesden (solo lectura de Gesden; '
        'COPY_ONLY).</Description>',
        '  </RegistrationInfo>',
        '  <Triggers>',
        '    <CalendarTrigger>',
        '      <StartBoundary>2026-01-01T00:30:00</StartBoundary>',
        '      <Enabled>true</Enabled>',
        '      <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>',
        '    </CalendarTrigger>',
        '    <LogonTrigger>',
        '      <Enabled>true</Enabled>',
        '      <UserId>%s</UserId>' % u,
        '      <Delay>PT10M</Delay>',
        '    </LogonTrigger>',
        '  </Triggers>',
        '  <Principals>',
        '    <Principal id="Author">',
        '      <UserId>%s</UserId>' % u,
        '      <LogonType>InteractiveToken</LogonType>',
        '      <RunLevel>LeastPrivilege</RunLevel>',
        '    </Principal>',
        '  </Principals>',
        '  <Settings>',
        '    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>',
        '    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>',
        '    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>',
        '    <StartWhenAvailable>true</StartWhenAvailable>',
        '    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>',
        '    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>',
        '    <AllowStartOnDemand>true</AllowStartOnDemand>',
        '    <Enabled>true</Enabled>',
        '    <Hidden>false</Hidden>',
        '    <ExecutionTimeLimit>PT2H</ExecutionTimeLimit>',
        '    <Priority>7</Priority>',
        '    <RestartOnFailure><Interval>PT10M</Interval><Count>1</Count></RestartOnFailure>',
        '  </Settings>',
        '  <Actions Context="Author">',
        '    <Exec>',
        '      <Command>%s</Command>' % cmd,
        '      <Arguments>ahora</Arguments>',
        '      <WorkingDirectory>%s</WorkingDirectory>' % wd,
        '    </Exec>',
        '  </Actions>',
        '</Task>'])
    return b"\xff\xfe" + text.encode("utf-16-le")


def fresh_server(**kw):
    """A Gesden server on which setup has not run yet."""
    kw.setdefault("backup_login", False)
    return gesden_scenario(**kw)


class SetupClinic(Clinic):
    """A clinic before setup, whose runs find the fake tools first on PATH."""

    def __init__(self, scenario=None, **kw):
        kw.setdefault("configured", False)
        super().__init__(scenario if scenario is not None else fresh_server(), **kw)

    def setup(self, *args, stdin=subprocess.DEVNULL, server=True, cwd=None, **env):
        for key, value in util.fake_tools_env(self.records).items():
            env.setdefault(key, value)
        env.setdefault("USERDOMAIN", "RECEPCION")
        if "COPIA_CONTRASENA" not in env:
            env["COPIA_CONTRASENA"] = PASSWORD
        full = self.env(**env)
        if env["COPIA_CONTRASENA"] is None:
            del full["COPIA_CONTRASENA"]
        argv = ["configurar"] + (["--servidor", self.server_text] if server else []) + list(args)
        return subprocess.run([self.native] + argv, env=full, capture_output=True, timeout=120, cwd=cwd,
                              input=stdin if isinstance(stdin, bytes) else None,
                              stdin=None if isinstance(stdin, bytes) else stdin)

    def login_password(self):
        [login] = [l for l in self.srv.state()["logins"] if l["name"] == LOGIN]
        return login["password"]

    def logins_seen(self):
        return self.srv.statements("login")


def out(r):
    return r.stdout.decode("utf-8")


class FirstSetupTest(unittest.TestCase):
    def test_first_setup_then_a_backup_with_the_installed_copy(self):
        user = "recepción𝄞"  # outside the Basic Multilingual Plane
        sc = fresh_server(extra_logins=[{"name": user, "type": "U", "sysadmin": True}])
        with SetupClinic(sc, program_data=os.path.join("R&D", "ProgramData"),
                         program_files=os.path.join("R&D", "Program Files")) as c:
            r = c.setup(USERNAME=user, USERDOMAIN="CLÍNICA")
            self.assertEqual(r.returncode, 0, out(r) + r.stderr.decode())
            staging, dest = os.path.join(c.state, "temporal"), os.path.join(c.state, "copias")
            self.assertEqual(out(r), "".join([
                "Conectando con SQL Server con tu usuario de Windows...\n",
                "Bases de datos a copiar: GDOC, GELITE, GRADIO\n",
                'OK: usuario "copia_arcadel" creado: solo puede hacer copias (no puede escribir ni leer tablas).\n',
                "OK: el servicio de SQL Server (NT Service\\MSSQL$INFOMED) puede escribir en %s\n" % staging,
                "OK: contraseña de las copias recibida (no se muestra).\n",
                "Configuración guardada en %s\n" % c.config_path(),
                "Las copias se guardan en: %s\n" % dest,
                "Retención: diarias:7,mensuales:6 · aviso cuando el disco pase del 80 %\n",
                TASK_LINE, NEXT_STEP]))
            self.assertEqual(r.stderr, b"")

            # The server: the login, and in every database its user with both roles.
            state = c.srv.state()
            [login] = [l for l in state["logins"] if l["name"] == LOGIN]
            self.assertEqual((login["type"], login["sysadmin"], login["disabled"]), ("S", False, False))
            for db in state["databases"]:
                users = {u["name"]: u for u in db["users"]}
                if db["name"] in ("GELITE", "GDOC", "GRADIO"):
                    self.assertEqual(sorted(users[LOGIN]["roles"]), ROLES, db["name"])
                    self.assertEqual(users[LOGIN]["login"], LOGIN)
                    # Only in the main database it may count rows, and read nothing more.
                    granted = sorted(p["permission"] for p in users[LOGIN]["permissions"] if p["state"] == "GRANT")
                    self.assertEqual(granted, ["VIEW DATABASE STATE", "VIEW DEFINITION"] if db["name"] == "GELITE"
                                     else [], db["name"])
                else:
                    self.assertNotIn(LOGIN, users, db["name"])
            # The proof ran as the login itself, once per database, and the rights to count rows in GELITE.
            proofs = [s for s in c.srv.statements() if s["login"] == LOGIN]
            self.assertEqual([s["handler"] for s in proofs],
                             ["server_properties", "is_sysadmin", "use", "rights", "use", "rights", "use", "view_rights",
                              "use", "rights"])

            cfg = c.saved()
            self.assertEqual(list(cfg), ["sql_server", "sql_login", "sql_password", "databases", "destino", "temporal",
                                         "retencion", "aviso_disco_pct", "contrasena_copias", "cuenta_servicio_sql"])
            self.assertEqual(cfg["sql_server"], c.server_text)
            self.assertEqual(cfg["sql_login"], LOGIN)
            self.assertEqual(cfg["databases"], ["GDOC", "GELITE", "GRADIO"])
            self.assertEqual((cfg["destino"], cfg["temporal"]), (dest, staging))
            self.assertEqual((cfg["retencion"], cfg["aviso_disco_pct"]), ("diarias:7,mensuales:6", 80))
            self.assertEqual(cfg["cuenta_servicio_sql"], "NT Service\\MSSQL$INFOMED")
            for key in ("sql_password", "contrasena_copias"):
                self.assertTrue(cfg[key].startswith("dpapi:"), cfg[key])
            self.assertEqual(c.unseal(cfg["sql_password"]), c.login_password())
            self.assertRegex(c.login_password(), r"^[A-Za-z0-9]{36}$")
            self.assertEqual(c.unseal(cfg["contrasena_copias"]), PASSWORD)
            with open(c.config_path(), encoding="utf-8") as f:
                text = f.read()
            for secret in (PASSWORD, c.login_password()):
                self.assertNotIn(secret, text)
                self.assertNotIn(secret, out(r))
                self.assertNotIn(secret, c.log())

            # Folders, the folder right, the installed copy and the task.
            self.assertTrue(os.path.isdir(staging) and os.path.isdir(dest))
            # The service account goes by its SID, whatever the language of Windows.
            self.assertEqual(c.calls("icacls"),
                             [[staging, "/grant", "*%s:(OI)(CI)M" % util.service_sid("MSSQL$INFOMED")]])
            installed = os.path.join(c.programs, "arcadel.exe")
            silent = os.path.join(c.programs, "arcadel-silent.exe")
            for copy in (installed, silent):  # on Linux the windowless twin has the same bytes
                with open(copy, "rb") as a, open(c.native, "rb") as b:
                    self.assertEqual(a.read(), b.read())
            # The Linux stand-in of the lists: the program folder may be read and run by
            # everyone and changed by its owner alone; nothing of the state directory is
            # open to others; config.json only the owner may change.
            modes = {p: os.stat(p).st_mode & 0o777 for p in (c.programs, installed, c.state, staging, dest,
                                                             c.config_path())}
            self.assertEqual(modes, {c.programs: 0o755, installed: 0o755, c.state: 0o700, staging: 0o700,
                                     dest: 0o700, c.config_path(): 0o600})
            self.assertEqual(sorted(os.listdir(c.state)), ["config.json", "copia.log", "copias", "historial.json",
                                                           "temporal"])
            self.assertEqual(c.calls("schtasks"),
                             [["/Create", "/TN", "Arcadel", "/XML", os.path.join(c.state, "tarea.xml"), "/F"]])
            with open(os.path.join(c.records, "tasks", "Arcadel"), "rb") as f:
                xml = f.read()
            self.assertEqual(xml, task_xml("CLÍNICA\\" + user, silent))
            self.assertEqual(xml[:4], b"\xff\xfe<\x00")
            self.assertIn("R&amp;D".encode("utf-16-le"), xml)
            self.assertIn("CLÍNICA\\recepción𝄞".encode("utf-16-le"), xml)  # a surrogate pair
            self.assertFalse(os.path.exists(os.path.join(c.state, "tarea.xml")))

            # The task's own command: the windowless twin, "ahora", in the program folder.
            b = subprocess.run([silent, "ahora"], cwd=c.programs, env=c.env(), capture_output=True, text=True,
                               timeout=300)
            self.assertEqual(b.returncode, 0, b.stderr)
            st = c.status()
            self.assertEqual((st["status"], st["verificada"]), ("ok", True), st)
            self.assertEqual([d["nombre"] for d in st["bases"]], ["GDOC", "GELITE", "GRADIO"])
            z = seven_zip(["t", st["archivo"]], PASSWORD)
            self.assertEqual(z.returncode, 0, z.stdout + z.stderr)
            self.assertEqual(seven_zip(["t", st["archivo"]], PASSWORD + "x").returncode, 2)

    def test_second_run_keeps_password_and_folders(self):
        with SetupClinic() as c:
            fotos = os.path.join(c.root, "Fotos", "Rx")
            docs = os.path.join(c.root, "Docs")
            os.makedirs(fotos)
            os.makedirs(docs)
            messy = os.path.join(c.root, ".", "Fotos", "Otra", "..", "Rx") + "//"
            r = c.setup("--incluir-carpeta", messy, "--incluir-carpeta", docs, "--aviso", "91", "--diarias", "10",
                        "--sin-tarea")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertIn("Carpetas incluidas en cada copia (cifradas): %s · %s\n" % (fotos, docs), out(r))
            first = c.saved()
            self.assertEqual(first["carpetas"], [fotos, docs])
            self.assertEqual((first["retencion"], first["aviso_disco_pct"]), ("diarias:10,mensuales:6", 91))
            first_login = c.login_password()

            # No password in the environment, input closed: nothing may be asked.
            r = c.setup("--sin-tarea", COPIA_CONTRASENA=None)
            self.assertEqual(r.returncode, 0, out(r))
            self.assertNotIn("contraseña", out(r).lower())
            self.assertTrue(out(r).endswith("Retención: diarias:7,mensuales:6 · aviso cuando el disco pase del 80 %\n"
                                            "Carpetas incluidas en cada copia (cifradas): " + fotos + " · " + docs +
                                            "\n" + NEXT_STEP), out(r))
            second = c.saved()
            self.assertEqual(second["contrasena_copias"], first["contrasena_copias"])  # still the same sealed text
            self.assertEqual(second["carpetas"], first["carpetas"])
            self.assertEqual((second["retencion"], second["aviso_disco_pct"]), ("diarias:7,mensuales:6", 80))
            self.assertNotEqual(c.login_password(), first_login)  # each run a new login password
            self.assertEqual(c.unseal(second["sql_password"]), c.login_password())

            # A new password from the environment replaces the kept one; the folders stay.
            r = c.setup("--sin-tarea", COPIA_CONTRASENA="Otra-clave-nueva-2027")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), "Otra-clave-nueva-2027")
            self.assertEqual(c.saved()["carpetas"], [fotos, docs])

            # sin-carpetas with one incluir-carpeta leaves exactly that folder; sin-carpetas alone none.
            r = c.setup("--sin-carpetas", "--incluir-carpeta", docs, "--sin-tarea", COPIA_CONTRASENA=None)
            self.assertEqual((r.returncode, c.saved()["carpetas"]), (0, [docs]), out(r))
            r = c.setup("--sin-carpetas", "--sin-tarea", COPIA_CONTRASENA=None)
            self.assertEqual(r.returncode, 0, out(r))
            self.assertNotIn("carpetas", c.saved())
            self.assertNotIn("Carpetas incluidas", out(r))

            # A missing folder: exit 2, and the configuration stays as it was.
            with open(c.config_path(), "rb") as f:
                before = f.read()
            missing = os.path.join(c.root, "NoEsta")
            with open(os.path.join(c.root, "fichero"), "w") as f:
                f.write("x")
            for path in (missing, os.path.join(c.root, "fichero")):
                r = c.setup("--incluir-carpeta", docs, "--incluir-carpeta", path, "--sin-tarea")
                self.assertEqual(r.returncode, 2, out(r))
                self.assertTrue(out(r).endswith("ERROR: la carpeta no existe: %s\n" % path), out(r))
                with open(c.config_path(), "rb") as f:
                    self.assertEqual(f.read(), before)
            # A folder that is itself a link, which the nightly run would refuse.
            link = os.path.join(c.root, "Enlace")
            os.symlink(docs, link)
            r = c.setup("--incluir-carpeta", docs, "--incluir-carpeta", link, "--sin-tarea")
            self.assertEqual(r.returncode, 2, out(r))
            self.assertTrue(out(r).endswith(
                "ERROR: la carpeta %s es un enlace (unión o enlace simbólico) y Arcadel no copia a través de enlaces: "
                "pon en su lugar la carpeta de verdad, o elige las carpetas otra vez con «arcadel configurar "
                "--incluir-carpeta»\n" % link), out(r))
            with open(c.config_path(), "rb") as f:
                self.assertEqual(f.read(), before)


class FailedSetupTest(unittest.TestCase):
    """A setup that stops half-way must leave a backup that worked still working."""

    def test_failed_runs_leave_the_nightly_backup_able_to_log_in(self):
        sc = fresh_server()
        sc["service_account"] = "CLINICA\\sqlsvc"
        with SetupClinic(sc) as c:
            r = c.setup("--sin-tarea")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertEqual(c.run("ahora").returncode, 0, c.log())
            cases = [
                # what the user can correct is refused before the login's password changes
                ("missing folder", ["--incluir-carpeta", os.path.join(c.root, "NoEsta")], {}, 2),
                ("short password", [], {"COPIA_CONTRASENA": "corta"}, 2),
                # a later failure: the stored configuration follows the login's new password, and only that
                ("folder right refused", ["--aviso", "50"], {"FAKE_ICACLS_EXIT": "5"}, 1),
            ]
            for name, args, env, code in cases:
                with self.subTest(name):
                    before = c.saved()
                    seen = len(c.logins_seen())
                    r = c.setup("--sin-tarea", *args, **env)
                    self.assertEqual(r.returncode, code, out(r))
                    self.assertEqual(len(c.logins_seen()) > seen, code == 1)
                    after = c.saved()
                    self.assertEqual(c.unseal(after["sql_password"]), c.login_password())
                    self.assertEqual({k: v for k, v in after.items() if k != "sql_password"},
                                     {k: v for k, v in before.items() if k != "sql_password"})
                    a = c.run("ahora")
                    self.assertEqual(a.returncode, 0, c.log())

    def test_relative_folders_are_stored_absolute_and_own_folders_left_out(self):
        with SetupClinic() as c:
            work = os.path.join(c.root, "trabajo")
            os.makedirs(os.path.join(work, "Rx"))
            r = c.setup("--sin-tarea", "--carpeta", "copias-aqui", "--incluir-carpeta", "./Rx/../Rx", cwd=work)
            self.assertEqual(r.returncode, 0, out(r))
            self.assertEqual(c.saved()["destino"], os.path.join(work, "copias-aqui"))
            self.assertEqual(c.saved()["carpetas"], [os.path.join(work, "Rx")])
            # The nightly task runs the program in the state directory.
            a = subprocess.run([c.native, "ahora"], cwd=c.state, env=c.env(), capture_output=True, timeout=120)
            self.assertEqual(a.returncode, 0, c.log())
            self.assertEqual(os.path.dirname(c.status()["archivo"]), os.path.join(work, "copias-aqui"))

            r = c.setup("--sin-tarea", "--incluir-carpeta", c.program_data, COPIA_CONTRASENA=None)
            self.assertEqual(r.returncode, 0, out(r))
            for own in ("temporal", "copias"):
                self.assertIn("AVISO: la carpeta %s contiene %s (carpeta de Arcadel), que no se incluirá en las "
                              "copias.\n" % (c.program_data, os.path.join(c.state, own)), out(r))


class RefusedInputTest(unittest.TestCase):
    def test_bad_options_and_retention_stop_before_any_connection(self):
        cases = [
            (["--diarias", "0"], 2, "ERROR: la retención debe guardar al menos 1 copia diaria\n", ""),
            (["--retencion", "semanal:3"], 2, 'ERROR: retención no válida: "semanal:3"\n', ""),
            (["--retencion", "diarias:7", "--nada"], 2, "", "flag provided but not defined: -nada\nUsage of configurar:"),
            (["--aviso", "08"], 2, "", 'invalid value "08" for flag -aviso: parse error\nUsage of configurar:'),
            (["-h"], 0, "", "Usage of configurar:\n  -aviso int\n"),
        ]
        with SetupClinic() as c:
            for args, code, stdout, stderr in cases:
                for word in ("configurar", "setup"):
                    r = subprocess.run([c.native, word] + args, env=c.env(), capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, code, args)
                    self.assertEqual(out(r), stdout, args)
                    self.assertTrue(r.stderr.decode().startswith(stderr), (args, r.stderr))
            self.assertEqual(c.logins_seen(), [])
            self.assertFalse(os.path.exists(c.config_path()))

    def test_retention_todo_is_stored_as_written(self):
        with SetupClinic() as c:
            r = c.setup("--retencion", "Todo", "--diarias", "0", "--mensuales", "-4", "--sin-tarea")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertEqual(c.saved()["retencion"], "Todo")
            self.assertIn("Retención: Todo · aviso", out(r))

    def test_copy_password_is_measured_in_characters(self):
        for password, code in (("abcdefghijk", 2), ("abcdefghijñ", 2), ("ññññññ", 2), ("abcdefghijkl", 0),
                               ("ñññññññññññl", 0)):
            with SetupClinic() as c:
                r = c.setup("--sin-tarea", COPIA_CONTRASENA=password)
                self.assertEqual(r.returncode, code, out(r))
                if code:
                    self.assertTrue(out(r).endswith(
                        "ERROR: la contraseña de las copias debe tener al menos 12 caracteres.\n"), out(r))
                    self.assertFalse(os.path.exists(c.config_path()))
                else:
                    self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), password)


class TypedPasswordTest(unittest.TestCase):
    def typed(self, c, data, **kw):
        return c.setup("--sin-tarea", stdin=data.encode("utf-8"), COPIA_CONTRASENA=None, **kw)

    def test_both_asked_again_until_long_enough_and_equal(self):
        with SetupClinic() as c:
            # Piped lines lose the blanks at their ends; the last one needs no line end.
            r = self.typed(c, "corta\ncorta\nClave-larga-1\nClave-larga-2\n  Clave-larga-1\t\r\nClave-larga-1")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertIn(ASK + PROMPTS + "Demasiado corta.\n" + PROMPTS + "No coinciden.\n" + PROMPTS +
                          "Configuración guardada en", out(r))
            self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), "Clave-larga-1")

    def test_short_first_password_is_too_short_even_when_the_second_is_long(self):
        with SetupClinic() as c:
            r = self.typed(c, "cortita\ncortita-pero-larga\nAbcdefghijkñ\nAbcdefghijkñ\n")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertIn(PROMPTS + "Demasiado corta.\n" + PROMPTS + "Configuración", out(r))
            self.assertEqual(c.unseal(c.saved()["contrasena_copias"]), "Abcdefghijkñ")

    def test_closed_input_stops_asking(self):
        cases = [
            ("", "Contraseña: \n"),
            ("Clave-larga-1\n", PROMPTS + "\n"),
            ("Clave-larga-1\nClave-larga-2\n", PROMPTS + "No coinciden.\nContraseña: \n"),
            # The last line came with the end of the input: it still counts, then setup stops.
            ("Clave-larga-1\nClave-larga-2", PROMPTS + "No coinciden.\n"),
            ("corta\ncorta", PROMPTS + "Demasiado corta.\n"),
        ]
        for data, asked in cases:
            # A configuration without a copy password (written by hand) makes setup ask.
            with SetupClinic(configured=True, zip_password="") as c:
                before = c.saved()
                r = self.typed(c, data)
                self.assertEqual(r.returncode, 2, (data, out(r)))
                self.assertTrue(out(r).endswith(ASK + asked + INPUT_CLOSED), (data, out(r)))
                # The login got a new password: the stored one follows it, and nothing else changes.
                after = c.saved()
                self.assertEqual(c.unseal(after.pop("sql_password")), c.login_password())
                before.pop("sql_password")
                self.assertEqual(after, before)


class ServerRefusalsTest(unittest.TestCase):
    def test_windows_user_without_access_or_rights(self):
        sc = fresh_server(extra_logins=[{"name": "auxiliar", "type": "U"}])
        with SetupClinic(sc) as c:
            r = c.setup(USERNAME="auxiliar")
            self.assertEqual((r.returncode, out(r)),
                             (1, "Conectando con SQL Server con tu usuario de Windows...\n" + NOT_ADMIN))
            r = c.setup(USERNAME="desconocido")
            self.assertEqual(r.returncode, 1)
            self.assertTrue(out(r).startswith("Conectando con SQL Server con tu usuario de Windows...\n"
                                              "ERROR: no se pudo entrar con el usuario de Windows actual "
                                              "(login_fallido): "), out(r))
            self.assertIn("Login failed for user 'desconocido'", out(r))
            self.assertFalse(os.path.exists(c.config_path()))
            self.assertNotIn(LOGIN, [l["name"] for l in c.srv.state()["logins"]])

    def test_no_databases_but_unsafe_names(self):
        sc = fresh_server(databases=("GELITE_PRUEBA_COPIA", "GDOC]; DROP LOGIN [sa", "Gesden Antigua"))
        with SetupClinic(sc) as c:
            r = c.setup()
            self.assertEqual(r.returncode, 1)
            self.assertTrue(out(r).endswith("\nERROR: no se encontraron las bases de datos de Gesden:\n"), out(r))
            self.assertFalse(os.path.exists(c.config_path()))

    def test_unsafe_database_name_never_reaches_a_statement(self):
        sc = fresh_server(databases=("GELITE", "GDOC]; DROP LOGIN [sa"))
        with SetupClinic(sc) as c:
            r = c.setup("--sin-tarea")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertEqual(c.saved()["databases"], ["GELITE"])
            for s in c.srv.statements():
                self.assertNotIn("DROP", s["text"])
            weird = [d for d in c.srv.state()["databases"] if d["name"].startswith("GDOC")][0]
            self.assertEqual(weird["users"], [])

    def test_login_with_unexpected_rights(self):
        admin = fresh_server(extra_logins=[{"name": LOGIN, "type": "S", "password": "x", "sysadmin": True}])
        owner = fresh_server(extra_logins=[{"name": LOGIN, "type": "S", "password": "x"}])
        for db in owner["databases"]:
            db["users"] = [{"name": LOGIN, "login": LOGIN,
                            "roles": ["db_owner"] if db["name"] == "GELITE" else []}]
        broken = fresh_server(failures=[{"statement": "HAS_PERMS_BY_NAME", "database": "GELITE", "login": LOGIN,
                                         "action": "error", "number": 50000, "class": 16,
                                         "message": "Fallo de prueba."}])
        cases = [
            (admin, BAD_RIGHTS + " [sysadmin GDOC:puede escribir GELITE:puede escribir GRADIO:puede escribir]\n"),
            (owner, BAD_RIGHTS + " [GELITE:puede escribir]\n"),
            (broken, BAD_RIGHTS + " [] mssql: Fallo de prueba.\n"),
        ]
        for sc, line in cases:
            with SetupClinic(sc) as c:
                r = c.setup()
                self.assertEqual(r.returncode, 1, out(r))
                self.assertTrue(out(r).endswith("Bases de datos a copiar: GDOC, GELITE, GRADIO\n" + line), out(r))
                self.assertFalse(os.path.exists(c.config_path()))
                self.assertEqual(c.calls("icacls"), [])

    def test_service_account(self):
        cases = [
            ("localsystem", None, 0, False),
            ("nt authority\\SYSTEM", None, 0, False),
            (None, None, 0, False),
            ("CLINICA\\sqlsvc", None, 0, True),
            ("CLINICA\\sqlsvc", "\r\n\nAcceso denegado.\r\n\n", 1, True),
            ("NT Service\\MSSQL$INFOMED", None, 0, True),
            ("NT AUTHORITY\\Servicio de red", None, 0, True),
        ]
        # By SID where it can be known; by name (Linux has no account database) otherwise.
        grantee = {"CLINICA\\sqlsvc": "CLINICA\\sqlsvc", "NT Service\\MSSQL$INFOMED": "*" + util.service_sid("MSSQL$INFOMED"),
                   "NT AUTHORITY\\Servicio de red": "*S-1-5-20"}
        for account, refusal, code, granted in cases:
            sc = fresh_server()
            sc["service_account"] = account
            env = {"FAKE_ICACLS_EXIT": "5", "FAKE_ICACLS_OUTPUT": refusal} if refusal else {}
            with SetupClinic(sc) as c:
                r = c.setup("--sin-tarea", **env)
                self.assertEqual(r.returncode, code, out(r))
                staging = os.path.join(c.state, "temporal")
                calls = [[staging, "/grant", grantee.get(account, "") + ":(OI)(CI)M"]] if granted else []
                self.assertEqual(c.calls("icacls"), calls, account)
                self.assertEqual("puede escribir en" in out(r), granted and not refusal, account)
                if refusal:
                    self.assertTrue(out(r).endswith(
                        "ERROR dando permiso al servicio de SQL Server sobre %s : icacls: terminó con el código 5: "
                        "Acceso denegado.\n" % staging), out(r))
                    self.assertFalse(os.path.exists(c.config_path()))
                else:
                    self.assertEqual(c.saved().get("cuenta_servicio_sql"), account)


class TaskStepTest(unittest.TestCase):
    def test_sin_tarea_touches_neither_copy_nor_task(self):
        with SetupClinic() as c:
            os.makedirs(c.programs)
            silent = os.path.join(c.programs, "arcadel-silent.exe")
            with open(silent, "w") as f:
                f.write("viejo")
            r = c.setup("--sin-tarea")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertNotIn("Tarea", out(r))
            self.assertEqual(c.calls("schtasks"), [])
            self.assertFalse(os.path.exists(os.path.join(c.programs, "arcadel.exe")))
            with open(silent) as f:
                self.assertEqual(f.read(), "viejo")

    def test_sin_tarea_is_recorded_for_the_status_report(self):
        """Without the task no backup runs again: "estado" says so, unless setup
        was told to make none, which the configuration records."""
        no_task = "Tarea programada «Arcadel»: NO instalada (se configuró con --sin-tarea)\n"
        missing = ("Tarea programada «Arcadel»: NO instalada\n"
                   "  AVISO: sin ella no hay copia cada noche: abre otra vez el instalador.\n")
        with SetupClinic() as c:
            tools = util.fake_tools_env(c.records)
            # The real disk's fullness is no part of this case.
            r = c.setup("--sin-tarea", "--aviso", "100")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertIs(c.saved()["sin_tarea"], True)
            self.assertEqual(c.run("ahora", **tools).returncode, 0, c.log())
            r = c.run("estado", **tools)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn(no_task, r.stdout)

            # Setup again, with the task, which the scheduler refuses: the key goes.
            r = c.setup("--aviso", "100", FAKE_SCHTASKS_EXIT_CREATE="1")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertNotIn("sin_tarea", c.saved())
            r = c.run("estado", **tools)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn(missing, r.stdout)
            self.assertTrue(r.stdout.endswith("ESTADO: HAY UN PROBLEMA (ver arriba).\n"), r.stdout)

            r = c.setup("--aviso", "100")
            self.assertIn(TASK_LINE, out(r))
            r = c.run("estado", **tools)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("Tarea programada «Arcadel»: instalada (cada noche)\n", r.stdout)

    def test_task_refused_is_a_warning(self):
        with SetupClinic() as c:
            r = c.setup(FAKE_SCHTASKS_EXIT_CREATE="1", FAKE_SCHTASKS_OUTPUT_CREATE="\nERROR: Acceso denegado.\n")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertTrue(out(r).endswith(
                "AVISO: no se pudo crear la tarea programada: schtasks /Create: terminó con el código 1: ERROR: Acceso "
                "denegado.\n" + NEXT_STEP), out(r))
            self.assertTrue(os.path.exists(c.config_path()))
            self.assertFalse(os.path.exists(os.path.join(c.state, "tarea.xml")))

    def test_windowless_twin_refused_leaves_the_task_on_the_copy(self):
        with SetupClinic() as c:
            os.makedirs(os.path.join(c.programs, "arcadel-silent.exe", "ocupado"))
            r = c.setup()
            self.assertEqual(r.returncode, 0, out(r))
            self.assertIn(TASK_LINE, out(r))
            installed = os.path.join(c.programs, "arcadel.exe")
            with open(os.path.join(c.records, "tasks", "Arcadel"), "rb") as f:
                self.assertEqual(f.read(), task_xml("RECEPCION\\" + WINDOWS_USER, installed))
            self.assertIn("no se pudo instalar el programa sin ventana en %s (¿en marcha?): "
                          % os.path.join(c.programs, "arcadel-silent.exe"), c.log())
            self.assertFalse(os.path.exists(os.path.join(c.programs, "arcadel-silent.exe.tmp")))

    def test_planted_files_in_the_state_directory_and_the_program_folder(self):
        # Someone who could write in ProgramData before setup left a library
        # beside the state files, and a link under the name of the program's
        # temporary copy in the program folder.
        with SetupClinic() as c:
            os.makedirs(c.state)
            os.makedirs(c.programs)
            victim = os.path.join(c.root, "victima.txt")
            with open(victim, "w") as f:
                f.write("intacto")
            os.symlink(victim, os.path.join(c.programs, "arcadel.exe.tmp"))
            for name in ("version.dll", "ODBC32.DLL"):
                with open(os.path.join(c.state, name), "w") as f:
                    f.write("MZ")
            r = c.setup()
            self.assertEqual(r.returncode, 0, out(r))
            with open(victim) as f:
                self.assertEqual(f.read(), "intacto")
            self.assertFalse(os.path.lexists(os.path.join(c.programs, "arcadel.exe.tmp")))
            self.assertTrue(os.path.isfile(os.path.join(c.programs, "arcadel.exe")))
            self.assertFalse(any(n.lower().endswith(".dll") for n in os.listdir(c.state)))
            for name in ("ODBC32.DLL", "version.dll"):
                self.assertIn("borrado %s: Arcadel no usa bibliotecas en su carpeta" % os.path.join(c.state, name),
                              c.log_messages())

    def test_no_task_without_a_copy_in_the_program_folder(self):
        # The program folder cannot take the copy (a file stands in its place):
        # the task never runs the program from where it was started.
        with SetupClinic() as c:
            os.makedirs(c.program_files)
            with open(c.programs, "w") as f:
                f.write("x")
            r = c.setup()
            self.assertEqual(r.returncode, 0, out(r))
            self.assertNotIn(TASK_LINE, out(r))
            self.assertIn("AVISO: no se pudo crear la tarea programada: no se pudo preparar la carpeta del programa "
                          "%s: %s no es una carpeta; quítalo y vuelve a ejecutarlo\n" % (c.programs, c.programs),
                          out(r))
            self.assertEqual(c.calls("schtasks"), [])
            self.assertTrue(os.path.exists(c.config_path()))


class DestinationFolderTest(unittest.TestCase):
    """A destination outside the state directory: one that setup makes gets the list of copias;
    one the clinic already has keeps its own, with a word when others may write in it."""

    def test_made_by_setup_or_open_to_others(self):
        with SetupClinic() as c:
            made = os.path.join(c.root, "Disco D", "Copias")
            r = c.setup("--sin-tarea", "--carpeta", made)
            self.assertEqual(r.returncode, 0, out(r))
            self.assertNotIn("AVISO", out(r))
            self.assertEqual(os.stat(made).st_mode & 0o777, 0o700)

            shared = os.path.join(c.root, "Compartida")
            os.makedirs(shared)
            os.chmod(shared, 0o777)
            r = c.setup("--sin-tarea", "--carpeta", shared)
            self.assertEqual(r.returncode, 0, out(r))
            self.assertIn("AVISO: en la carpeta %s pueden escribir otros usuarios de este ordenador (S-1-1-0): "
                          "podrían borrar o cambiar las copias; mejor una carpeta solo tuya, o que tu técnico le "
                          "quite ese permiso.\n" % shared, out(r))
            self.assertEqual(os.stat(shared).st_mode & 0o777, 0o777)  # the clinic's: left as it is
            self.assertEqual(c.saved()["destino"], shared)


class UpgradeTest(unittest.TestCase):
    """An installation of an earlier version: the program copies in the state directory, the
    task and the uninstall entry running them, the state directory open to the installing user."""

    def earlier_installation(self, c):
        os.makedirs(c.state)
        for name in ("arcadel.exe", "arcadel-silent.exe", "arcadel.exe.tmp"):
            shutil.copy(c.native, os.path.join(c.state, name))
        os.makedirs(os.path.join(c.state, "temporal"))
        os.makedirs(os.path.join(c.state, "copias"))
        kept = {}
        for name, data in (("estado.json", '{"at": "2026-12-31T00:30:00", "status": "ok", "verificada": true}'),
                           ("copia.log", "2026-12-31 00:30:01 copia ok\n"),
                           ("prueba.json", '{"archivo": "x", "at": "2026-12-31T01:00:00+01:00", "ok": true}'),
                           (os.path.join("copias", "arcadel-20261231-0030.zip"), "PK\x03\x04 copia")):
            with open(os.path.join(c.state, name), "w") as f:
                f.write(data)
            kept[name] = data
        for base, dirs, files in os.walk(c.state):
            for name in dirs + files + [""]:
                os.chmod(os.path.join(base, name), 0o755 if name in dirs + [""] else 0o644)
        return kept

    def test_the_program_moves_and_nothing_else_is_lost(self):
        with SetupClinic() as c:
            kept = self.earlier_installation(c)
            entry = os.path.join(c.records, "registro")
            key = os.path.join(entry, "HKEY_CURRENT_USER", "Software", "Microsoft", "Windows", "CurrentVersion",
                               "Uninstall", "Arcadel")
            os.makedirs(key)
            with open(os.path.join(key, "values.json"), "w") as f:
                json.dump({"DisplayName": "Arcadel (copia de seguridad de Gesden)",
                           "UninstallString": '"%s" desinstalar --pausa' % os.path.join(c.state, "arcadel.exe")}, f)
            r = c.setup(ARCADEL_REGISTRY=entry)
            self.assertEqual(r.returncode, 0, out(r))
            self.assertIn(TASK_LINE, out(r))
            installed = os.path.join(c.programs, "arcadel.exe")
            silent = os.path.join(c.programs, "arcadel-silent.exe")
            # The task and the entry run the program folder's copies; the old copies are gone.
            with open(os.path.join(c.records, "tasks", "Arcadel"), "rb") as f:
                self.assertEqual(f.read(), task_xml("RECEPCION\\" + WINDOWS_USER, silent))
            with open(os.path.join(key, "values.json")) as f:
                values = json.load(f)
            self.assertEqual(values["UninstallString"], '"%s" desinstalar --pausa' % installed)
            self.assertEqual(values["InstallLocation"], c.programs)
            for name in ("arcadel.exe", "arcadel-silent.exe", "arcadel.exe.tmp"):
                self.assertFalse(os.path.exists(os.path.join(c.state, name)), name)
                if name != "arcadel.exe.tmp":
                    self.assertIn("borrada la copia anterior del programa %s: el programa está ahora en %s"
                                  % (os.path.join(c.state, name), c.programs), c.log_messages())
            # What the nightly runs wrote stays, now closed to others.
            for name, data in kept.items():
                with open(os.path.join(c.state, name)) as f:
                    self.assertEqual(f.read() if name != "copia.log" else f.read()[:len(data)], data, name)
                self.assertEqual(os.stat(os.path.join(c.state, name)).st_mode & 0o077, 0, name)
            self.assertEqual(os.stat(c.state).st_mode & 0o777, 0o700)
            # The nightly run goes on with the new copy.
            b = subprocess.run([silent, "ahora"], cwd=c.programs, env=c.env(), capture_output=True, text=True,
                               timeout=300)
            self.assertEqual(b.returncode, 0, b.stderr + c.log())
            self.assertEqual(len([n for n in os.listdir(os.path.join(c.state, "copias")) if n.endswith(".zip")]), 2)

    def test_without_the_task_the_program_moves_too(self):
        with SetupClinic() as c:
            self.earlier_installation(c)
            r = c.setup("--sin-tarea")
            self.assertEqual(r.returncode, 0, out(r))
            self.assertEqual(c.calls("schtasks"), [])
            self.assertTrue(os.path.isfile(os.path.join(c.programs, "arcadel.exe")))
            for name in ("arcadel.exe", "arcadel-silent.exe"):
                self.assertFalse(os.path.exists(os.path.join(c.state, name)), name)


class WindowsBuildSetupTest(unittest.TestCase):
    """arcadel.exe under Wine: DPAPI, the program copy and Wine's own schtasks."""
    PREFIX = os.path.join(util.ROOT, "build", "windows", "wineprefix-configurar")

    def wine(self, *args, env=None, timeout=300):
        full = dict(os.environ, WINEPREFIX=self.PREFIX, USER="recepcion", LOGNAME="recepcion", USERNAME="recepcion")
        full.update(env or {})
        return subprocess.run([util.WINE] + list(args), env=full, capture_output=True, text=True, encoding="utf-8",
                              errors="replace", timeout=timeout)

    def clean(self):
        self.wine("schtasks", "/Delete", "/TN", "Arcadel", "/F")
        shutil.rmtree(self.state, ignore_errors=True)
        shutil.rmtree(self.programs, ignore_errors=True)

    def test_setup_then_backup_under_wine(self):
        drive_c = os.path.join(self.PREFIX, "drive_c")
        self.state = os.path.join(drive_c, "ProgramData", "Arcadel")
        self.programs = os.path.join(drive_c, "Program Files", "Arcadel")
        sc = fresh_server(extra_logins=[{"name": "recepcion", "type": "U", "sysadmin": True}])
        sc["drives"] = {"C": drive_c, "Z": "/"}
        self.clean()
        self.addCleanup(self.clean)
        with Clinic(sc, configured=False) as c:
            r = self.wine(util.WINDOWS, "configurar", "--servidor", c.server_text,
                          env={"COPIA_CONTRASENA": PASSWORD})
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
            self.assertEqual(r.stdout.replace("\r\n", "\n"), "".join([
                "Conectando con SQL Server con tu usuario de Windows...\n",
                "Bases de datos a copiar: GDOC, GELITE, GRADIO\n",
                'OK: usuario "copia_arcadel" creado: solo puede hacer copias (no puede escribir ni leer tablas).\n',
                "OK: el servicio de SQL Server (NT Service\\MSSQL$INFOMED) puede escribir en "
                "C:\\ProgramData\\Arcadel\\temporal\n",
                "OK: contraseña de las copias recibida (no se muestra).\n",
                "Configuración guardada en C:\\ProgramData\\Arcadel\\config.json\n",
                "Las copias se guardan en: C:\\ProgramData\\Arcadel\\copias\n",
                "Retención: diarias:7,mensuales:6 · aviso cuando el disco pase del 80 %\n",
                TASK_LINE, NEXT_STEP]))
            with open(os.path.join(self.state, "config.json"), encoding="utf-8") as f:
                cfg = json.load(f)
            self.assertTrue(cfg["sql_password"].startswith("dpapi:") and cfg["contrasena_copias"].startswith("dpapi:"))
            self.assertNotIn("sin_tarea", cfg)  # the task was made
            with open(os.path.join(self.programs, "arcadel.exe"), "rb") as a, open(util.WINDOWS, "rb") as b:
                program = b.read()
                self.assertEqual(a.read(), program)
            # The task's windowless twin: the same bytes but the subsystem field
            # (and the checksum, when the image carries one).
            silent = pe.Image.read(os.path.join(self.programs, "arcadel-silent.exe"))
            self.assertEqual((pe.Image(program).subsystem, silent.subsystem), (3, 2))
            changed = [i for i, (x, y) in enumerate(zip(program, silent.data)) if x != y]
            self.assertEqual(len(program), len(silent.data))
            self.assertIn(silent.optional + 68, changed)
            self.assertLessEqual(set(changed), set(range(silent.optional + 64, silent.optional + 70)))
            self.assertFalse(os.path.exists(os.path.join(self.state, "tarea.xml")))
            self.assertTrue(os.path.exists(os.path.join(drive_c, "windows", "system32", "tasks", "Arcadel")))

            # The task's program makes a backup with what setup stored.
            r = self.wine(os.path.join(self.programs, "arcadel-silent.exe"), "ahora")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-3000:])
            with open(os.path.join(self.state, "estado.json"), encoding="utf-8") as f:
                st = json.load(f)
            self.assertEqual((st["status"], st["verificada"]), ("ok", True), st)
            [name] = os.listdir(os.path.join(self.state, "copias"))
            z = seven_zip(["t", os.path.join(self.state, "copias", name)], PASSWORD)
            self.assertEqual(z.returncode, 0, z.stdout + z.stderr)


if __name__ == "__main__":
    unittest.main()

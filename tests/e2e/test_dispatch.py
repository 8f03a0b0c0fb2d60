import os
import pty
import re
import select
import shutil
import struct
import subprocess
import tempfile
import time
import tty
import unittest
from xml.etree import ElementTree

from tests.e2e import pe, util

USAGE = (
    "arcadel 0.3.1: copia diaria cifrada de la base de datos de Gesden G5.\n"
    "\n"
    "  arcadel instalar          el instalador (lo que hace el doble clic):\n"
    "                            contraseña, carpeta, primera copia y prueba\n"
    "  arcadel detectar          mira si ya hay copias de Gesden en este ordenador\n"
    "                            (no cambia nada)\n"
    "  arcadel configurar        crea el usuario de copias, la carpeta, la\n"
    "                            contraseña y la tarea (una vez, como administrador\n"
    "                            de SQL)\n"
    "  arcadel ahora             hace una copia ahora (lo que hace la tarea cada\n"
    "                            noche)\n"
    "  arcadel restaurar-prueba  restaura la última copia en una base de prueba,\n"
    "                            compara y la borra\n"
    "  arcadel recuperar         devuelve a Gesden las bases de una copia, tras una\n"
    "                            avería (pide confirmación)\n"
    "  arcadel estado            última copia, copias guardadas, disco\n"
    "  arcadel desinstalar       quita la tarea, el usuario y la configuración (las\n"
    "                            copias se conservan)\n"
)

# The KnownDLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs,
# and ntdll, which is always mapped): the loader takes them from the system folder only, never
# from the program's folder. arcadel.exe runs from Downloads, where any file may lie beside it.
KNOWN_DLLS = {"advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
              "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
              "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
              "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll"}
# Loaded on first use, after main has limited the search to the system folder.
DELAY_LOADED = {"bcrypt.dll", "crypt32.dll", "odbc32.dll"}

# What the program imports when it starts: functions that Windows 7 SP1 has (their pages on
# learn.microsoft.com give "Minimum supported client" Windows 7 or earlier; msvcrt's are C
# library functions of Windows 7's msvcrt.dll). The manifest claims Windows 7: a function that Windows 7 lacks
# keeps the program from starting at all there, so a newer one is looked up when it is used
# (SetDefaultDllDirectories, which Windows 7 has only with update KB2533623, and
# GetSystemTimePreciseAsFileTime, of Windows 8). A new import belongs here once checked.
WINDOWS_7 = {
    "advapi32.dll": set("""AdjustTokenPrivileges ConvertSidToStringSidW ConvertStringSecurityDescriptorToSecurityDescriptorW
        EqualSid GetAce GetNamedSecurityInfoW GetSecurityDescriptorDacl GetSecurityDescriptorOwner GetSecurityInfo
        GetTokenInformation GetUserNameW LookupAccountNameW LookupPrivilegeValueW OpenProcessToken RegCloseKey
        RegCreateKeyExW RegDeleteKeyW RegEnumValueW RegOpenKeyExW RegQueryInfoKeyW RegSetValueExW SetKernelObjectSecurity
        SetNamedSecurityInfoW TreeResetNamedSecurityInfoW""".split()),
    "kernel32.dll": set("""DeviceIoControl GetDriveTypeW GetFinalPathNameByHandleW GetVolumeInformationByHandleW
        AddVectoredExceptionHandler CloseHandle CreateDirectoryW CreateEventA CreateFileW CreatePipe
        CreateProcessW CreateSemaphoreA DeleteCriticalSection DeleteFileW DeleteProcThreadAttributeList DuplicateHandle
        EnterCriticalSection ExitProcess FileTimeToSystemTime FindClose FindFirstFileExW FindNextFileW
        FlushConsoleInputBuffer FlushFileBuffers FormatMessageA FormatMessageW FreeEnvironmentStringsW FreeLibrary
        GetCommandLineW GetConsoleMode GetConsoleScreenBufferInfo GetCurrentProcess GetCurrentProcessId GetCurrentThread
        GetCurrentThreadId GetDiskFreeSpaceExW GetEnvironmentStringsW GetEnvironmentVariableW GetExitCodeProcess
        GetFileAttributesExW GetFileAttributesW GetFileInformationByHandle GetFileInformationByHandleEx GetFileSizeEx
        GetFileTime GetFileType GetFullPathNameW GetHandleInformation GetLastError
        GetModuleFileNameW GetModuleHandleA GetModuleHandleW GetProcAddress GetProcessAffinityMask GetProcessTimes
        GetStartupInfoA GetStdHandle GetSystemDirectoryW GetSystemTimeAdjustment GetSystemTimeAsFileTime
        GetThreadContext GetThreadPriority GetThreadTimes GetTickCount64 InitializeCriticalSection
        InitializeProcThreadAttributeList IsDBCSLeadByteEx IsDebuggerPresent LeaveCriticalSection LoadLibraryA
        LoadLibraryW LocalAlloc LocalFree LockFileEx MoveFileExW MultiByteToWideChar OpenProcess OutputDebugStringA
        PeekNamedPipe QueryPerformanceCounter QueryPerformanceFrequency RaiseException ReadConsoleW ReadFile
        ReleaseSemaphore RemoveDirectoryW RemoveVectoredExceptionHandler ResetEvent ResumeThread RtlCaptureContext
        RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind SetConsoleCP SetConsoleCtrlHandler SetConsoleMode
        SetConsoleOutputCP SetEndOfFile SetEnvironmentVariableW SetEvent SetFileAttributesW SetFilePointerEx
        SetHandleInformation SetLastError SetProcessAffinityMask SetStdHandle SetSystemTime SetThreadContext
        SetThreadPriority SetUnhandledExceptionFilter Sleep SuspendThread SystemTimeToFileTime
        SystemTimeToTzSpecificLocalTime TlsAlloc TlsGetValue TlsSetValue TryEnterCriticalSection
        TzSpecificLocalTimeToSystemTime UnlockFileEx UpdateProcThreadAttribute VirtualProtect VirtualQuery
        WaitForMultipleObjects WaitForSingleObject WideCharToMultiByte WriteConsoleW WriteFile
        __C_specific_handler""".split()),
    "msvcrt.dll": set("""___lc_codepage_func ___mb_cur_max_func __getmainargs __initenv __iob_func __set_app_type
        __setusermatherr _acmdln _amsg_exit _assert _beginthreadex _cexit _close _commode _endthreadex _errno _fmode
        _initterm _onexit _read _setjmp _strdup _ultoa abort calloc exit fprintf fputc fputs free fwrite islower
        isspace isupper iswctype isxdigit localeconv longjmp malloc memchr memcmp memcpy memmove memset printf realloc
        setlocale signal strchr strcmp strcoll strerror strftime strlen strncmp strtol strxfrm tolower towlower
        towupper vfprintf wcscoll wcsftime wcslen wcsxfrm""".split()),
    "shell32.dll": {"CommandLineToArgvW", "ShellExecuteExW"},
}


class DispatchTest(unittest.TestCase):
    def test_version(self):
        for word in ("version", "--version"):
            r = util.run([word])
            self.assertEqual((r.returncode, r.stdout), (0, "0.3.1\n"))

    def test_unknown_or_miscapitalised_words_print_usage(self):
        for args in (["AHORA"], ["Ahora"], ["--ahora"], ["-ahora"], ["nada", "x"], ["ahor"], [""]):
            r = util.run(args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, USAGE, args)

    def test_fixed_texts_fit_80_columns(self):
        # The usage text and every command's option list (a tab counts as the
        # eight columns it takes there).
        texts = [("usage", util.run(["ayuda"]).stdout)]
        for word in ("instalar", "configurar", "restaurar-prueba", "recuperar", "estado", "detectar",
                     "desinstalar"):
            texts.append((word, util.run([word, "-h"]).stderr))
        for name, text in texts:
            self.assertGreater(len(text.splitlines()), 1, name)
            for line in text.splitlines():
                self.assertLessEqual(len(line.expandtabs(8)), 79, (name, line))

    def test_commands_without_options_refuse_arguments(self):
        # Nothing runs: each stops before its configuration is even looked for.
        env = {"ProgramData": tempfile.mkdtemp(prefix="arcadel-nada-")}
        self.addCleanup(shutil.rmtree, env["ProgramData"])
        estado = ("Usage of estado:\n  -aceptar-cambios\n    \tanotar como vistos los cambios de la carpeta de las "
                  "copias (después de\n    \trevisarlos)\n")
        ahora = ("Usage of ahora:\n  -segunda-copia\n    \tsolo llevar la última copia comprobada a la segunda "
                 "carpeta (el disco\n    \tUSB), sin hacer una copia nueva\n")
        cases = [
            (["ahora", "ignorado"], 2, "unexpected argument: ignorado\n" + ahora),
            (["now", "-x"], 2, "flag provided but not defined: -x\n" + ahora),
            (["estado", "--todo"], 2, "flag provided but not defined: -todo\n" + estado),
            (["status", "a", "b"], 2, "unexpected argument: a\n" + estado),
            (["ejecutar-tarea", "ya"], 2, "unexpected argument: ya\nUsage of ejecutar-tarea:\n"),
            (["estado", "-h"], 0, estado),
        ]
        for args, code, err in cases:
            r = util.run(args, env=env)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (code, "", err), args)
        self.assertEqual(os.listdir(env["ProgramData"]), [])


class WindowsBuildTest(unittest.TestCase):
    def test_imports_at_start_only_known_dlls(self):
        out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", util.WINDOWS], capture_output=True, text=True,
                             check=True).stdout
        dlls = {line.split(":", 1)[1].strip().lower() for line in out.splitlines() if "DLL Name:" in line}
        self.assertLessEqual({n for n in dlls if not n.startswith("api-ms-win-")}, KNOWN_DLLS | DELAY_LOADED)
        image = pe.Image.read(util.WINDOWS)
        at_start = {n.lower() for n in image.imports()}
        self.assertIn("kernel32.dll", at_start)
        # API sets are resolved by the loader itself, never searched for.
        self.assertLessEqual({n for n in at_start if not n.startswith("api-ms-win-")}, KNOWN_DLLS)
        # The others are named only for the delay-load helper, which loads them on first use
        # (GNU ld leaves the delay-import directory empty: the helper needs none).
        self.assertFalse(at_start & DELAY_LOADED)
        for dll in DELAY_LOADED:
            self.assertIn(dll.encode(), image.data.lower())
        # Console subsystem: shells wait for the program and leave it the console's input.
        self.assertRegex(out, r"Subsystem\s+00000003")

    def test_starts_on_windows_7(self):
        imported = pe.Image.read(util.WINDOWS).imported_functions()
        for dll, functions in imported.items():
            self.assertLessEqual(set(functions), WINDOWS_7.get(dll, set()), dll)
        self.assertNotIn("SetDefaultDllDirectories", imported["kernel32.dll"])
        # ...and names the functions it looks up, so that they are there to be found.
        data = pe.Image.read(util.WINDOWS).data
        for name in (b"SetDefaultDllDirectories", b"GetSystemTimePreciseAsFileTime"):
            self.assertIn(name, data)

    def test_stripped_with_version_and_manifest(self):
        headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", util.WINDOWS], capture_output=True, text=True,
                                 check=True).stdout
        self.assertNotIn(".debug", headers)
        self.assertLess(os.path.getsize(util.WINDOWS), 12 * 1024 * 1024)
        image = pe.Image.read(util.WINDOWS)
        self.assertEqual(image.subsystem, 3)
        if image.checksum:
            self.assertEqual(image.checksum, pe.checksum(image.data, image.optional + 64))

        info = pe.version_info(image.resource(pe.RT_VERSION))
        self.assertEqual((info["fixed"], info["fixed_product"]), ("0.3.1.0", "0.3.1.0"))
        self.assertEqual(info["Translation"], [(0x0C0A, 1200)])  # Spanish (Spain), Unicode
        table = {k.split("/", 1)[1]: v for k, v in info.items() if k.startswith("0c0a04b0/")}
        self.assertEqual(table, {
            "CompanyName": "Velmora",
            "FileDescription": "Arcadel: copia diaria cifrada de la base de datos de Gesden G5",
            "FileVersion": "0.3.1",
            "InternalName": "arcadel",
            "OriginalFilename": "arcadel.exe",
            "ProductName": "Arcadel",
            "ProductVersion": "0.3.1",
        })
        self.assertEqual(util.run(["version"]).stdout, table["ProductVersion"] + "\n")

        manifest = ElementTree.fromstring(image.resource(pe.RT_MANIFEST))
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "c": "urn:schemas-microsoft-com:compatibility.v1", "ws": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
        # The manifest's assembly version is the program's own (made from the same version.h).
        identity = manifest.find("v1:assemblyIdentity", ns)
        self.assertEqual(identity.get("version"), info["fixed"])
        level = manifest.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
        supported = {e.get("Id") for e in manifest.findall("c:compatibility/c:application/c:supportedOS", ns)}
        self.assertIn("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", supported)  # Windows 10 and 11
        self.assertIn("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", supported)  # Windows 7: see test_starts_on_windows_7
        settings = manifest.find("v3:application/v3:windowsSettings", ns)
        self.assertEqual(settings.find("ws:longPathAware", ns).text, "true")
        # The program calls only the UTF-16 functions: no UTF-8 active code page.
        self.assertFalse([e for e in manifest.iter() if e.tag.endswith("activeCodePage")])

    def test_an_interactive_shell_waits_for_the_console_program(self):
        """Wine's cmd, like Windows', waits only for console programs when a
        person types at its prompt: the graphical twin's exit code is lost and
        its output lands after the next prompt."""
        folder = tempfile.mkdtemp(prefix="arcadel-shell-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(util.WINDOWS, "rb") as f:
            program = bytearray(f.read())
        with open(os.path.join(folder, "arcadel.exe"), "wb") as f:
            f.write(program)
        twin = pe.Image(bytes(program))
        struct.pack_into("<H", program, twin.optional + 68, 2)
        with open(os.path.join(folder, "arcadel-silent.exe"), "wb") as f:
            f.write(program)
        self.assertEqual(self.typed_at_a_prompt(folder, "arcadel.exe"), "2")
        self.assertEqual(self.typed_at_a_prompt(folder, "arcadel-silent.exe"), "0")

    def typed_at_a_prompt(self, folder, program):
        """Types "<program> Ahora" (usage, exit code 2) and then "echo nivel=%ERRORLEVEL%."
        in an interactive cmd on a terminal; returns the level that cmd shows."""
        master, slave = pty.openpty()
        tty.setraw(slave)  # keys reach cmd as typed, whenever it starts reading
        p = subprocess.Popen([util.WINE, "cmd"], stdin=slave, stdout=slave, stderr=slave, cwd=folder,
                             start_new_session=True)
        os.close(slave)
        seen = b""

        def read_until(pattern, seconds):
            nonlocal seen
            end = time.time() + seconds
            while time.time() < end:
                found = re.search(pattern, seen)
                if found:
                    return found
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        seen += os.read(master, 65536)
                    except OSError:
                        break
            self.fail("%r not seen in %r" % (pattern, seen))

        try:
            read_until(rb">", 120)
            os.write(master, program.encode() + b" Ahora\r")
            read_until(rb"desinstalar", 30)
            os.write(master, b"echo nivel=%ERRORLEVEL%.\r")
            level = read_until(rb"nivel=(\d+)\.", 30).group(1)
            os.write(master, b"exit\r")
            p.wait(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)
        return level.decode()

    def test_version_and_usage_under_wine(self):
        r = util.run_windows(["version"])
        self.assertEqual((r.returncode, r.stdout), (0, "0.3.1\n"))
        r = util.run_windows(["Ahora"])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, USAGE)


if __name__ == "__main__":
    unittest.main()

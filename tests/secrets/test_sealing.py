"""Sealed secrets across processes and users: the same user opens what it
sealed in another process; another user (another home folder on Linux,
another Wine installation and account on Windows) cannot."""
import os
import re
import shutil
import tempfile
import unittest

from . import harness

FILTER = "SecretAcrossProcesses.Step"


class SealingAcrossUsers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="arcadel-seal-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def check(self, windows, same_user_env, other_user_env):
        sealed_file = os.path.join(self.tmp, "sellado.txt")
        step = lambda name, env: harness.run_test(windows, FILTER, dict(
            env, ARCADEL_SEAL_STEP=name, ARCADEL_SEAL_FILE=harness.program_path(sealed_file, windows)))
        step("seal", same_user_env)
        with open(sealed_file, encoding="ascii") as f:
            self.assertRegex(f.read(), r"^dpapi:[A-Za-z0-9+/]+=*$")
        step("unseal-same", same_user_env)
        out = step("unseal-other", other_user_env)
        self.assertRegex(out, re.escape("unseal error: DPAPI no deja abrir la contraseña guardada (¿se configuró con otro usuario de Windows?): ")
                         + r"\S")

    def test_native_other_home(self):
        home = lambda name: {"HOME": os.path.join(self.tmp, name), "XDG_CONFIG_HOME": ""}
        self.check(False, home("ana"), home("luis"))
        key = os.path.join(self.tmp, "ana", ".config", "arcadel", "seal.key")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)

    def test_windows_other_prefix_and_account(self):
        self.check(True, {}, harness.other_user_env())


if __name__ == "__main__":
    unittest.main()

"""The command word "ejecutar-tarea" with the fake schtasks of tests/fakes first on PATH."""
import os
import tempfile
import unittest

from tests.e2e import util


class RunTaskNowTest(unittest.TestCase):
    def run_task(self, **env):
        with tempfile.TemporaryDirectory() as records:
            env = {**util.fake_tools_env(records), **env}
            r = util.run(["ejecutar-tarea"], env=env)
            with open(os.path.join(records, "schtasks.calls"), encoding="utf-8") as f:
                calls = f.read()
        return r, calls

    def test_started(self):
        r, calls = self.run_task(FAKE_SCHTASKS_EXIT_RUN="0")
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertEqual(calls, "/Run\t/TN\tArcadel\t\n")

    def test_refused_prints_one_line(self):
        r, calls = self.run_task()  # no task registered with the fake
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "schtasks /Run: terminó con el código 1: "
                                   "ERROR: El sistema no puede encontrar el archivo especificado.\n")

    def test_without_schtasks(self):
        with tempfile.TemporaryDirectory() as empty:
            r = util.run(["ejecutar-tarea"], env={"PATH": empty})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, 'schtasks /Run: exec: "schtasks": executable file not found in $PATH\n')

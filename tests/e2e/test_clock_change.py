"""The hour that the clock shows twice when summer time ends, through the real
program in Europe/Madrid with its clock set from outside (faketime) to exact
moments: a manual run at 02:10 winter time, 20 minutes after one at 02:50
summer time, and the nightly run's retention, "estado" and the restore test
around them."""
import datetime
import os
import subprocess
import unittest
import zoneinfo

from tests.e2e import util
from tests.e2e.clinic import Clinic, Template, gesden_scenario

TZ = "Europe/Madrid"
# 25 October 2026, 01:00 UTC: 03:00 summer time becomes 02:00 winter time.
FALL_BACK = int(datetime.datetime(2026, 10, 25, 1, 0, tzinfo=datetime.timezone.utc).timestamp())
PASSED = "RESULTADO: la copia se puede restaurar. La base de prueba ya está borrada; Gesden no se ha tocado.\n"
TEMPLATE = Template(512 * 1024)


def tearDownModule():
    TEMPLATE.remove()


def faketime(unix):
    """The command that starts a program with its clock at the moment unix (the
    moment itself, not a wall-clock time that the hour shown twice makes ambiguous)."""
    return ["faketime", "-f", "@%d" % unix]


def fake_env():
    return {"TZ": TZ, "FAKETIME_FMT": "%s", "FAKETIME_DONT_FAKE_MONOTONIC": "1", "NO_FAKE_STAT": "1"}


def setUpModule():
    # The clock of a program started so must show the moment given, in winter time.
    r = subprocess.run(faketime(FALL_BACK + 600) + ["date", "+%s %H:%M %z"], env=dict(os.environ, **fake_env()),
                       capture_output=True, text=True)
    if r.stdout.split()[:3] != [str(FALL_BACK + 600), "02:10", "+0100"]:
        raise unittest.SkipTest("faketime cannot set the clock to a moment: %r" % (r.stdout + r.stderr))
    if datetime.datetime.fromtimestamp(FALL_BACK, zoneinfo.ZoneInfo(TZ)).utcoffset() != datetime.timedelta(hours=1):
        raise unittest.SkipTest("no time zone data for " + TZ)


class RepeatedHourTest(unittest.TestCase):
    def run_at(self, c, unix, *args):
        return subprocess.run(faketime(unix) + [c.native] + list(args), env=c.env(**fake_env()), capture_output=True,
                              text=True, encoding="utf-8", errors="replace", timeout=300)

    def test_runs_on_either_side_of_the_change(self):
        summer_0250 = FALL_BACK - 600 + 12      # 02:50:12 summer time
        winter_0210 = FALL_BACK + 600           # 02:10:00 winter time, 20 minutes later
        with Clinic(gesden_scenario(template=TEMPLATE.get(), databases=("GELITE",))) as c:
            r = self.run_at(c, summer_0250, "ahora")
            self.assertEqual(r.returncode, 0, c.log())
            earlier = os.path.join(c.dest, "arcadel-20261025-0250.zip")
            self.assertEqual(c.status()["archivo"], earlier)

            # Seen 20 minutes later, the run is just made, and its archive is the newest.
            r = self.run_at(c, winter_0210, "estado")
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("Última copia: 25/10/2026 02:50 (hace 0 h) · correcta\n", r.stdout)
            self.assertIn("Copias guardadas: 1 (", r.stdout)
            self.assertIn(" de 25/10/2026 a 25/10/2026 02:50\n", r.stdout)
            self.assertNotIn("posterior a ahora", r.stdout)
            r = self.run_at(c, winter_0210, "restaurar-prueba")
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertTrue(r.stdout.startswith("Probando la copia: %s\n" % earlier), r.stdout)
            self.assertTrue(r.stdout.endswith(PASSED), r.stdout)

            # The manual run: its archive is the newest of the day, the earlier one of the day goes.
            r = self.run_at(c, winter_0210 + 60, "ahora")
            self.assertEqual(r.returncode, 0, c.log())
            st = c.status()
            self.assertEqual(st["archivo"], os.path.join(c.dest, "arcadel-20261025-0211.zip"))
            self.assertEqual(st.get("borradas"), ["arcadel-20261025-0250.zip"])
            self.assertNotIn("posterior", st.get("aviso", ""))
            self.assertEqual(c.archives(), ["arcadel-20261025-0211.zip"])

            # Its own time, 02:11 winter time, is counted from then, not from 02:11 summer time.
            r = self.run_at(c, winter_0210 + 50 * 60, "estado")
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertRegex(r.stdout, r"\nÚltima copia: 25/10/2026 02:11 \(hace 1 h\) · correcta\n")
            r = self.run_at(c, winter_0210 + 20 * 60, "estado")
            self.assertRegex(r.stdout, r"\nÚltima copia: 25/10/2026 02:11 \(hace 0 h\) · correcta\n")

    def test_a_time_not_yet_shown_is_in_the_future(self):
        # At 02:20 summer time the clock has not shown 02:50 yet.
        with Clinic(gesden_scenario(template=TEMPLATE.get(), databases=("GELITE",))) as c:
            r = self.run_at(c, FALL_BACK - 600 + 12, "ahora")
            self.assertEqual(r.returncode, 0, c.log())
            r = self.run_at(c, FALL_BACK - 2400, "estado")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("Última copia: 25/10/2026 02:50 (hace -1 h)  ⚠ HORA EN EL FUTURO (¿reloj cambiado?) · correcta\n",
                          r.stdout)
            self.assertIn("  AVISO: 1 copia tiene fecha posterior a ahora (¿reloj adelantado?): "
                          "arcadel-20261025-0250.zip\n", r.stdout)
            r = self.run_at(c, FALL_BACK - 2400, "restaurar-prueba")
            self.assertNotEqual(r.returncode, 0, r.stdout)
            self.assertIn("No hay copias en", r.stdout)


if __name__ == "__main__":
    unittest.main()

"""The installer's search for Gesden's SQL Server (unit tests ServerSearchLive.*)
through the real client, with a registry stand-in that lists instances at
three test SQL Servers: one with GELITE where the Windows user is sysadmin,
one without GELITE whose membership query fails, and one with GELITE that
refuses the Windows user; and a port where nobody listens. (The walk's order
and error precedence are unit tests with a scripted probe.)"""
import contextlib
import os
import unittest

from tests.e2e import util
from tests.sqlclient.test_db_live import free_port
from tests.sqlserver.harness import TestServer

# The Windows user of the search (on Linux, the login it connects as).
USER = "buscador_prueba"


def scenario(databases, login=True, failures=()):
    return {
        "logins": [{"name": USER, "type": "U", "sysadmin": True}] if login else [],
        "databases": [{"name": name} for name in databases],
        "failures": list(failures),
    }


class ServerSearchTest(unittest.TestCase):
    def test_search_against_several_servers(self):
        membership_fails = {"statement": "IS_SRVROLEMEMBER", "action": "error", "number": 50000, "class": 16,
                            "message": "Fallo de prueba."}
        with contextlib.ExitStack() as stack:
            gesden = stack.enter_context(TestServer(scenario(["GELITE", "GDOC"])))
            other = stack.enter_context(TestServer(scenario(["Contabilidad"], failures=[membership_fails])))
            refusing = stack.enter_context(TestServer(scenario(["GELITE"], login=False)))
            env = {"USERNAME": USER,
                   "ARCADEL_TEST_SQL_GESDEN": "127.0.0.1,%d" % gesden.port,
                   "ARCADEL_TEST_SQL_OTHER": "127.0.0.1,%d" % other.port,
                   "ARCADEL_TEST_SQL_REFUSING": "127.0.0.1,%d" % refusing.port,
                   "ARCADEL_TEST_SQL_DOWN": "127.0.0.1,%d" % free_port()}
            r = util.run_gtests("ServerSearchLive.*", dict(os.environ, **env))
            self.assertEqual(r.returncode, 0, r.stdout[-6000:] + r.stderr[-2000:])
            self.assertIn("[  PASSED  ] 2 tests", r.stdout)
            self.assertNotIn("SKIPPED", r.stdout)


if __name__ == "__main__":
    unittest.main()

"""A proxy set in the environment is never used for a loopback address:
`korvane-worker check` reaches the fake FreeCAD and the fake backend on
127.0.0.1 or localhost directly while HTTP_PROXY or ALL_PROXY points at a
proxy that records every request it gets and serves none."""

import os
import subprocess
import sys
import unittest

import main.test_check as check_tests
from support.blackbox import FIXTURES, local_url, start_fake_freecad

FAKE_PROXY = os.path.join(FIXTURES, "fake_proxy.py")


class LoopbackSkipsTheProxy(check_tests.CheckCase):
    def start_proxy(self):
        """The fake proxy's URL; what it receives goes to self.proxy_record."""
        port_file = os.path.join(self.root, "proxy.port")
        self.proxy_record = os.path.join(self.root, "proxy.log")
        proc = subprocess.Popen([sys.executable, FAKE_PROXY, "--mode", "drop", "--port-file", port_file,
                                 "--record", self.proxy_record])
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.terminate)
        return local_url(self, port_file, "the fake proxy")

    def proxied(self):
        if not os.path.exists(self.proxy_record):
            return ""
        with open(self.proxy_record) as f:
            return f.read()

    def test_loopback_urls_are_reached_directly(self):
        self.engine("good", check_tests.agent({"name": "good"}, ""))
        proxy = self.start_proxy()
        freecad_port = start_fake_freecad(self, self.root).rsplit(":", 1)[1]
        backend_port = self.fake.url.rsplit(":", 1)[1]
        # (proxy variable, backend host, FreeCAD host, NO_PROXY): where
        # NO_PROXY names the backend's host, only FreeCAD's URL shows the rule.
        cases = [
            ("HTTP_PROXY", "localhost", "127.0.0.1", "localhost"),
            ("ALL_PROXY", "localhost", "127.0.0.1", "localhost"),
            ("http_proxy", "127.0.0.1", "localhost", "127.0.0.1"),
            ("HTTP_PROXY", "127.0.0.1", "127.0.0.1", None),
        ]
        for variable, backend_host, freecad_host, no_proxy in cases:
            with self.subTest(variable=variable, backend=backend_host, freecad=freecad_host):
                self.freecad_url = "http://%s:%s" % (freecad_host, freecad_port)
                env = {variable: proxy, "SUPABASE_URL": "http://%s:%s" % (backend_host, backend_port)}
                if no_proxy:
                    env["NO_PROXY"] = no_proxy
                run = self.check(env)
                self.assertIn("✓ signed in as worker %s (%s)" % (check_tests.EMAIL, check_tests.USER_ID),
                              run.stdout.splitlines(), run)
                self.assertIn("✓ FreeCAD RPC is reachable at %s" % self.freecad_url, run.stdout.splitlines(), run)
                self.assertEqual(self.proxied(), "")

if __name__ == "__main__":
    unittest.main()

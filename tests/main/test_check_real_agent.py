"""`korvane-worker check` with a real, third-party ACP agent as its engine:
the example agent of the npm package @agentclientprotocol/sdk 1.9.0, installed
on first use as for the exec interop test. Without node or npm this test
fails: it must never pass without having talked to the agent."""

import os
import shlex
import sys
import unittest

from acp.test_real_agent import example_agent
from support.blackbox import FIXTURES, BlackBoxCase

sys.path.insert(0, FIXTURES)
from fake_supabase import FakeSupabase  # noqa: E402


class RealAgentCheck(BlackBoxCase):
    def test_real_agent_speaks_acp_and_opens_a_session(self):
        agent = example_agent()
        tmp = os.path.join(self.root, "tmp")
        os.makedirs(tmp)
        accounts = {"w@example.com": {"password": "pw", "user_id": "user-1", "app_metadata": {"role": "worker"}}}
        with FakeSupabase({"accounts": accounts}) as fake:
            run = self.run_bin("check", timeout=90, extra_env={
                "SUPABASE_URL": fake.url,
                "SUPABASE_PUBLISHABLE_KEY": "pk-test",
                "KORVANE_WORKER_EMAIL": "w@example.com",
                "KORVANE_WORKER_PASSWORD": "pw",
                "KORVANE_ENGINES": "sdk-example",
                "KORVANE_ENGINE_COMMAND_SDK_EXAMPLE": "node " + shlex.quote(agent),
                "KORVANE_FREECAD_RPC_URL": "http://127.0.0.1:9",
                "KORVANE_LOG": "off",
                "TMPDIR": tmp,
            })
        self.assertEqual(run.status, 0, run)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], "✓ signed in as worker w@example.com (user-1)")
        self.assertTrue(lines[1].startswith("✓ engine sdk-example speaks ACP ("), lines)
        self.assertEqual(lines[2], "✓ engine sdk-example opened a session (it is logged in)")
        # The example agent offers no "/usage" command: nothing to report, no failure.
        self.assertEqual(lines[3], "✓ engine sdk-example subscription: subscription not reported; "
                                   "usage limits not reported")
        self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()

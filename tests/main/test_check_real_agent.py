"""`korvane-worker check` with real, third-party ACP agents as its engines:
the example agent of the npm package @agentclientprotocol/sdk 1.9.0, installed
on first use as for the exec interop test, and Claude Code's ACP agent with no
key on this host. Without node or npm these tests fail: they must never pass
without having talked to the agent."""

import os
import shlex
import sys
import unittest

from acp.test_real_agent import example_agent
from support.blackbox import FIXTURES, BlackBoxCase
from support.real_engines import engine_program

sys.path.insert(0, FIXTURES)
from fake_supabase import FakeSupabase  # noqa: E402


class RealAgentCheck(BlackBoxCase):
    def check(self, engine_id, command):
        """`check` with one engine; its temporary folder is self.tmp."""
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        accounts = {"w@example.com": {"password": "pw", "user_id": "user-1", "app_metadata": {"role": "worker"}}}
        with FakeSupabase({"accounts": accounts}) as fake:
            return self.run_bin("check", timeout=90, extra_env={
                "SUPABASE_URL": fake.url,
                "SUPABASE_PUBLISHABLE_KEY": "pk-test",
                "KORVANE_WORKER_EMAIL": "w@example.com",
                "KORVANE_WORKER_PASSWORD": "pw",
                "KORVANE_ENGINES": engine_id,
                "KORVANE_ENGINE_COMMAND_" + engine_id.upper().replace("-", "_"): command,
                "KORVANE_FREECAD_RPC_URL": "http://127.0.0.1:9",
                "KORVANE_LOG": "off",
                "TMPDIR": self.tmp,
            })

    def test_real_agent_speaks_acp_and_opens_a_session(self):
        run = self.check("sdk-example", "node " + shlex.quote(example_agent()))
        self.assertEqual(run.status, 0, run)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], "✓ signed in as worker w@example.com (user-1)")
        self.assertTrue(lines[1].startswith("✓ engine sdk-example speaks ACP ("), lines)
        self.assertEqual(lines[2], "✓ engine sdk-example opened a session (it is logged in)")
        # The example agent offers no "/usage" command: nothing to report, no failure.
        self.assertEqual(lines[3], "✓ engine sdk-example subscription: subscription not reported; "
                                   "usage limits not reported")
        self.assertEqual(os.listdir(self.tmp), [])

    def test_claude_code_without_a_key_fails_as_not_logged_in(self):
        # It opens a session all the same and tells its missing login only
        # as the subscription kind "none", for which `run` takes no job; the
        # session's line then does not call it logged in.
        program = engine_program("claude-agent-acp@0.85.1")
        run = self.check("claude-code", shlex.quote(program))
        self.assertEqual(run.status, 1, run)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[2], "✓ engine claude-code opened a session")
        self.assertTrue(lines[3].startswith("✗ engine claude-code: not logged in to a subscription ("), lines)
        self.assertTrue(run.stderr.endswith("Error: 1 engine(s) failed the check\n"), run.stderr)
        # The agent keeps folders of its own there; the check's are gone.
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("korvane-check-")], [])


if __name__ == "__main__":
    unittest.main()

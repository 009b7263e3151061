"""`korvane-worker check` against agents that stall: start requests that are
never answered are given up at their limits, and a usage answer that floods
past the probe's limit ends as a hint, never by a signal. The hidden test knob
KORVANE_TEST_AGENT_LIMIT_SCALE shortens those limits."""

import concurrent.futures
import time
import unittest

from main.test_check import (EMAIL, NO_BUILTIN, NO_MCP, NOT_LOGGED_IN, SESSION_CONTEXT, USER_ID, CheckCase,
                             agent)

SCALE = "KORVANE_TEST_AGENT_LIMIT_SCALE"
WANTS_LOGIN = {"code": -32000, "message": "Authentication required"}


class StalledAgents(CheckCase):
    def test_unanswered_start_requests_fail_only_their_engine(self):
        # At a scale of 0.05: initialize and session/new 6 s, authenticate
        # 1.5 s, and the good engine's usage probe 3 s, time enough for it on
        # a loaded machine.
        self.engine("slow-start", {"methods": {"initialize": [{"no_reply": True}]}})
        self.engine("browser-login", {"methods": {
            "initialize": [{"result": {"protocolVersion": 1,
                                       "authMethods": [{"id": "oauth-browser"}, {"id": "api-key"}]}}],
            "session/new": [{"error": WANTS_LOGIN}],
            "authenticate": [{"no_reply": True}],
        }})
        self.engine("good", agent({"name": "good"}, "**5-hour limit** — **3%**\n"))
        started = time.monotonic()
        run = self.check({SCALE: "0.05", "KORVANE_LOG": "warn"})
        self.assertLess(time.monotonic() - started, 6 + 2 * 1.5 + 8)
        self.assertEqual(run.status, 1, run)
        # The log shares standard output with the marked lines.
        lines = [line for line in run.stdout.splitlines() if " WARN " not in line]
        self.assertEqual(lines[:6], [
            "✓ signed in as worker %s (%s)" % (EMAIL, USER_ID),
            "✗ engine slow-start: ACP initialize: no answer within 6s",
            "✓ engine browser-login speaks ACP (unnamed)",
            "✗ engine browser-login: %s: %s: ACP session/new: agent error -32000: Authentication required"
            % (SESSION_CONTEXT, NOT_LOGGED_IN),
            "✓ engine good speaks ACP (good)",
            "✓ engine good opened a session (it is logged in)",
        ])
        self.assertTrue(lines[6].startswith("✓ engine good subscription: "), lines[6])
        self.assertEqual(lines[7:], [NO_MCP, self.unreachable(), NO_BUILTIN])
        # Each method that never answered is a failed one, tried in turn.
        first = run.stdout.find("authenticate via oauth-browser failed: ACP authenticate: no answer within 1500ms")
        second = run.stdout.find("authenticate via api-key failed: ACP authenticate: no answer within 1500ms")
        self.assertGreaterEqual(first, 0, run.stdout)
        self.assertGreater(second, first, run.stdout)
        self.assertLess(second, run.stdout.find("✗ engine browser-login"), run.stdout)
        self.assertTrue(run.stderr.endswith("Error: 2 engine(s) failed the check\n"), run.stderr)
        self.assertEqual(self.received_methods("browser-login"),
                         ["initialize", "session/new", "authenticate", "authenticate"])
        self.assertLeftNothing()

    def test_usage_answer_flooding_past_the_limit_is_a_hint(self):
        # At a scale of 0.05 the probe gives up after 3 s; the agent pours
        # out reply chunks until it is closed.
        self.engine("flood", agent({"name": "flood"}, prompt=[
            {"flood": "**5-hour limit** — **1%**\n"}, {"no_reply": True}]))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda _: self.check({SCALE: "0.05"}), range(4)))
        for run in runs:
            self.assertEqual(run.status, 0, run)
            self.assertEqual(run.stdout.splitlines()[1:4], [
                "✓ engine flood speaks ACP (flood)",
                "✓ engine flood opened a session (it is logged in)",
                "· could not read the subscription and usage of engine flood: "
                "timed out asking the agent for its usage",
            ])
        self.assertLeftNothing()


if __name__ == "__main__":
    unittest.main()

"""Hostile lines on an agent's standard output, through `korvane-worker exec`
and the scripted fake agent: bytes that are not UTF-8 and nesting deep
enough to exhaust a recursive reader. Every run is bounded by a short
time-out, so a reply that gets lost fails the test instead of hanging it."""

import json
import os
import shlex
import sys
import unittest

from support.blackbox import FIXTURES, BlackBoxCase

FAKE = os.path.join(FIXTURES, "fake_agent.py")
RUN_LIMIT_SECS = 20
REPLACEMENT = "\ufffd"


def update_line(update):
    return json.dumps({"jsonrpc": "2.0", "method": "session/update",
                       "params": {"sessionId": "sess-1", "update": update}},
                      separators=(",", ":"), ensure_ascii=False)


def chunk_update(text):
    return {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}


class AgentLineCase(BlackBoxCase):
    def exec_prompt(self, steps):
        path = os.path.join(self.root, "scenario.json")
        with open(path, "w") as f:
            json.dump({"methods": {"session/prompt": steps}}, f)
        command = " ".join(shlex.quote(p) for p in (sys.executable, FAKE, path))
        env = {"KORVANE_ENGINE_COMMAND_FAKE": command, "KORVANE_ENGINES": "fake"}
        return self.run_bin("exec", "go", extra_env=env, timeout=RUN_LIMIT_SECS)


class BadBytes(AgentLineCase):
    def test_bad_bytes_in_strings_keep_the_notification_and_the_reply(self):
        # Written byte for byte: "\xff" is the byte 0xFF, and the stop reason
        # ends in the first three bytes of a four-byte sequence.
        run = self.exec_prompt([
            {"raw_latin1": update_line(chunk_update("caf\u00ff!"))},
            {"raw_latin1": '{"jsonrpc":"2.0","id":{id},"result":{"stopReason":"done\xf0\x9f\x98"}}'},
        ])
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout, "\n[agent_message] caf%s!\n\n── stop reason: done%s\n"
                         % (REPLACEMENT, REPLACEMENT))

    def test_a_bad_byte_outside_strings_is_a_line_that_is_not_json(self):
        run = self.exec_prompt([
            {"raw_latin1": "\xff" + update_line(chunk_update("lost"))},
            {"result": {"stopReason": "end_turn"}},
        ])
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout, "\n── stop reason: end_turn\n")


class DeepNesting(AgentLineCase):
    DEPTH = 100_000

    def test_deep_lines_are_not_json_and_the_next_reply_is_handled(self):
        deep_array = "[" * self.DEPTH + "]" * self.DEPTH
        deep_object = '{"a":' * self.DEPTH + "1" + "}" * self.DEPTH
        run = self.exec_prompt([
            {"raw": deep_array},
            {"raw": "[" * self.DEPTH},
            # A deep member of a message that is routed and handed on.
            {"raw": update_line("DEEP").replace('"DEEP"', deep_object)},
            {"raw": '{"jsonrpc":"2.0","method":"_x/deep","params":%s}' % deep_array},
            {"raw": update_line(chunk_update("kept"))},
            {"result": {"stopReason": "end_turn"}},
        ])
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout, "\n[agent_message] kept\n\n── stop reason: end_turn\n")

if __name__ == "__main__":
    unittest.main()

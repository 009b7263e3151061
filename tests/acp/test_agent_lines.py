"""Hostile lines on an agent's standard output, through `korvane-worker exec`
and the scripted fake agent: bytes that are not UTF-8, nesting deep enough
to exhaust a recursive reader, lines far past the bound on a line, lines
near it (held at little more than their size), lines whose values would
cost more than a reader may hold (dropped with a warning, a request among
them answered with an error), and request ids that a JSON value would
change. Every run
is bounded by a short time-out, so a reply that gets lost fails the test
instead of hanging it."""

import json
import os
import shlex
import subprocess
import sys
import unittest

from support.blackbox import BIN, FIXTURES, BlackBoxCase, Run
from support.peak_memory import PeakMemory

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
    def agent_env(self, steps, scenario=None):
        path = os.path.join(self.root, "scenario.json")
        with open(path, "w") as f:
            json.dump(dict(scenario or {}, methods={"session/prompt": steps}), f)
        command = " ".join(shlex.quote(p) for p in (sys.executable, FAKE, path))
        return {"KORVANE_ENGINE_COMMAND_FAKE": command, "KORVANE_ENGINES": "fake"}

    def exec_prompt(self, steps, scenario=None):
        return self.run_bin("exec", "go", extra_env=self.agent_env(steps, scenario), timeout=RUN_LIMIT_SECS)

    def exec_measured(self, steps):
        """exec_prompt, and the worker's peak resident memory in MiB."""
        env = dict(self.base_env(), **self.agent_env(steps))
        proc = subprocess.Popen([BIN, "exec", "go"], cwd=self.cwd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace")
        peak = PeakMemory(proc.pid)
        try:
            out, err = proc.communicate(timeout=RUN_LIMIT_SECS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        finally:
            peak.stop()
        return Run(subprocess.CompletedProcess(proc.args, proc.returncode, out, err)), peak.mib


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

# Whatever the agent writes, the worker holds far less than this.
PEAK_LIMIT_MIB = 256
LINE_LIMIT = 64 << 20
DROPPED = "WARN korvane_worker::acp: dropped a line of %d bytes on the agent's stdout"
KEPT = "\n[agent_message] kept\n\n── stop reason: end_turn\n"


class LongLines(AgentLineCase):
    def test_lines_past_the_bounds_cost_little_memory(self):
        big = 400 << 20
        objects = (LINE_LIMIT - 100) // 3
        objects_head, objects_tail = '{"jsonrpc":"2.0","method":"_x/big","params":[', "{}]}"
        # What the agent writes, the line that is dropped (its size), and
        # whether the agent goes on to answer the prompt.
        cases = [
            ("400 MiB without a line feed", {"piece": "x", "times": big}, big, True),
            ("200 MiB, then the end of the output", {"piece": "x", "times": big // 2, "end": False},
             big // 2, False),
            ("a line of bytes that are not UTF-8", {"piece": "\u00ff", "times": LINE_LIMIT - 1000}, None, True),
            # Within the bound on a line, but its values would cost too much to hold.
            ("21 million empty objects", {"head": objects_head, "piece": "{},", "times": objects,
                                          "tail": objects_tail}, len(objects_head) + 3 * objects + len(objects_tail),
             True),
        ]
        for what, line, dropped, answers in cases:
            with self.subTest(what):
                ending = [{"raw": update_line(chunk_update("kept"))}, {"result": {"stopReason": "end_turn"}}]
                run, peak = self.exec_measured([{"long_line": line}] + (ending if answers else [{"exit": 0}]))
                self.assertLess(peak, PEAK_LIMIT_MIB, run)
                if answers:
                    self.assertEqual(run.status, 0, run)
                    self.assertTrue(run.stdout.endswith(KEPT), run)
                warned = [l for l in run.stdout.splitlines() if "dropped a line of" in l]
                if dropped is None:
                    self.assertEqual(warned, [], run)
                else:
                    self.assertEqual(len(warned), 1, run)
                    self.assertIn(DROPPED % dropped, warned[0])


MIB = 1 << 20
LONGEST = 63 * MIB
UPDATE_HEAD = '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":'


class LongestLines(AgentLineCase):
    def test_a_line_near_the_limit_is_not_held_twice(self):
        # What the worker needs for a short turn, the same run otherwise.
        _, idle = self.exec_measured([{"result": {"stopReason": "end_turn"}}])
        strings = "y" * MIB + '","'
        cases = [
            ("a message chunk", '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"',
             "x", LONGEST, '"}}}}'),
            ("a tool call's title", '{"sessionUpdate":"tool_call","toolCallId":"c1","title":"', "x", LONGEST,
             '"}}}'),
            ("a tool call's input of 1 MiB strings",
             '{"sessionUpdate":"tool_call","toolCallId":"c1","title":"t","rawInput":["', strings,
             LONGEST // len(strings), 'y"]}}}'),
        ]
        for what, head, piece, times, tail in cases:
            with self.subTest(what):
                line = {"head": UPDATE_HEAD + head, "piece": piece, "times": times, "tail": tail}
                run, peak = self.exec_measured([{"long_line": line}, {"result": {"stopReason": "end_turn"}}])
                self.assertEqual(run.status, 0, run.stderr[-2000:])
                self.assertLess(peak, 1.5 * LONGEST / MIB + idle, "idle %.0f MiB" % idle)


# 450 000 small numbers: a line of 1.35 MB whose values would cost more than
# a reader may hold.
NUMBERS = ",".join(["17"] * 450_000)
OVER_BUDGET = "WARN korvane_worker::acp: dropped a line of %d bytes on the agent's stdout: its values would cost more"


class OverBudgetLines(AgentLineCase):
    def test_a_notification_is_dropped_with_a_warning(self):
        update = ('{"sessionUpdate":"tool_call","toolCallId":"c1","title":"t","rawInput":{"n":[%s]}}' % NUMBERS)
        line = UPDATE_HEAD + update + "}}"
        run = self.exec_prompt([{"raw": line}, {"raw": update_line(chunk_update("kept"))},
                                {"result": {"stopReason": "end_turn"}}])
        self.assertEqual(run.status, 0, run)
        self.assertTrue(run.stdout.endswith(KEPT), run)
        warned = [l for l in run.stdout.splitlines() if "dropped a line of" in l]
        self.assertEqual(len(warned), 1, run)
        self.assertIn(OVER_BUDGET % len(line), warned[0])

    def test_a_request_is_answered_with_an_error(self):
        record = os.path.join(self.root, "received.jsonl")
        request = {"id": "41", "method": "fs/write_text_file",
                   "params": {"sessionId": "sess-1", "path": "out.txt", "content": "x", "n": [17] * 450_000}}
        run = self.exec_prompt([{"raw_request": request}, {"result": {"stopReason": "end_turn"}}],
                               {"record": record})
        self.assertEqual(run.status, 0, run)
        with open(record, "rb") as f:
            replies = [json.loads(l) for l in f if b'"method"' not in l]
        self.assertEqual(replies, [{"jsonrpc": "2.0", "id": 41, "error": {
            "code": -32603, "message": "request too large for korvane-worker: its values would cost more than "
                                       "67108864 bytes to hold"}}])
        warned = [l for l in run.stdout.splitlines() if "dropped a line of" in l]
        self.assertEqual(len(warned), 1, run)
        self.assertIn("; answered its request fs/write_text_file with an error", warned[0])


class RequestIds(AgentLineCase):
    def test_an_agent_requests_id_goes_back_as_written(self):
        ids = ["18446744073709551617", "-9223372036854775809", "1.0", "-0", '"x\\u0041"', "[7]"]
        permission = {"method": "session/request_permission",
                      "params": {"sessionId": "sess-1", "toolCall": {"title": "Edit"},
                                 "options": [{"optionId": "y", "kind": "allow_once"}]}}
        steps = [{"raw_request": dict(permission, id=i)} for i in ids]
        steps += [{"raw_request": {"id": ids[0], "method": "x/y"}}, {"result": {"stopReason": "end_turn"}}]
        record = os.path.join(self.root, "received.jsonl")
        run = self.exec_prompt(steps, {"record": record})
        self.assertEqual(run.status, 0, run)
        with open(record, "rb") as f:
            replies = [line.decode() for line in f if b'"method"' not in line]
        want = ['{"id":%s,"jsonrpc":"2.0","result":{"outcome":{"optionId":"y","outcome":"selected"}}}\n' % i
                for i in ids]
        want.append('{"error":{"code":-32601,"message":"method not supported by korvane-worker: x/y"},'
                    '"id":%s,"jsonrpc":"2.0"}\n' % ids[0])
        self.assertEqual(replies, want)


if __name__ == "__main__":
    unittest.main()

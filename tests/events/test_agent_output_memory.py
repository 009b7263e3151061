"""What the worker keeps of an agent's long texts for later, through the real
binary: tool calls with huge titles and a reply without a single ASCII byte
(`exec` and the scripted fake agent), and a built-in job whose turn ends with
a huge reply (`run --once` against the fake backend and the fake FreeCAD).
Each is kept only as far as its events and the job's summary show it, so
the worker's peak memory stays far below the size of the texts."""

import json
import os
import shlex
import subprocess
import sys
import unittest

from builtin.test_builtin_archives import JOB, WRITE_STEP, BuiltinArchiveCase
from support.blackbox import BIN, FIXTURES, BlackBoxCase
from support.peak_memory import PeakMemory

FAKE = os.path.join(FIXTURES, "fake_agent.py")
MIB = 1 << 20
# The texts below add up to well past this; what the worker needs beside
# them is far less.
PEAK_LIMIT_MIB = 100
RUN_LIMIT_SECS = 120
UPDATE_HEAD = '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":'
CHUNK_HEAD = UPDATE_HEAD + '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"'
CUT = "\u2026"
END = {"result": {"stopReason": "end_turn"}}


def reply_chunks(piece, mib):
    """Steps writing `mib` agent_message_chunk lines of about 1 MiB of `piece` each."""
    return [{"long_line": {"head": CHUNK_HEAD, "piece": piece, "times": MIB // len(piece), "tail": '"}}}}'}}
            for _ in range(mib)]


def as_bytes(text):
    """`text` as long_line writes it: each character the byte of its code."""
    return text.encode().decode("latin-1")


def measured(case, argv, env, out_path):
    """Runs the binary with stdout in `out_path`; (status, peak resident MiB)."""
    with open(out_path, "w") as out:
        proc = subprocess.Popen(argv, cwd=case.cwd, env=env, stdout=out, stderr=subprocess.STDOUT)
        peak = PeakMemory(proc.pid)
        try:
            status = proc.wait(timeout=RUN_LIMIT_SECS)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            peak.stop()
    return status, peak.mib


class ExecTexts(BlackBoxCase):
    def exec_measured(self, steps):
        """`exec` with the agent's prompt steps; (status, peak MiB, path of its stdout)."""
        path = os.path.join(self.root, "scenario.json")
        with open(path, "w") as f:
            json.dump({"methods": {"session/prompt": steps}}, f)
        env = dict(self.base_env(), KORVANE_ENGINES="fake",
                   KORVANE_ENGINE_COMMAND_FAKE=" ".join(shlex.quote(p) for p in (sys.executable, FAKE, path)))
        out_path = os.path.join(self.root, "stdout.txt")
        status, peak = measured(self, [BIN, "exec", "go"], env, out_path)
        return status, peak, out_path

    def printed(self, out_path, kind):
        """The printed messages of one event kind, and the last line."""
        found, last = [], None
        with open(out_path, "rb") as f:
            for line in f:
                last = line
                if line.startswith(b"[" + kind + b"] "):
                    found.append(line[len(kind) + 3:-1].decode())
        return found, last

    def test_a_result_repeats_a_huge_title_only_as_far_as_it_is_shown(self):
        piece = "echo sheet three; "
        steps = []
        for i in range(10):
            head = UPDATE_HEAD + '{"sessionUpdate":"tool_call","toolCallId":"call_%d","title":"' % i
            steps.append({"long_line": {"head": head, "piece": piece, "times": 12 * MIB // len(piece),
                                        "tail": '"}}}'}})
            update = {"sessionUpdate": "tool_call_update", "toolCallId": "call_%d" % i, "status": "completed"}
            steps.append({"raw": UPDATE_HEAD + json.dumps(update) + "}}"})
        status, peak, out_path = self.exec_measured(steps + [END])
        self.assertEqual(status, 0)
        self.assertLess(peak, PEAK_LIMIT_MIB)
        results, last = self.printed(out_path, b"tool_result")
        self.assertEqual(last, "── stop reason: end_turn\n".encode())
        # The call shows its whole title; its result the first 4000 characters.
        shown = (piece * (4000 // len(piece) + 1))[:4000] + CUT
        self.assertEqual([len(r) for r in results], [len(shown)] * 10)
        self.assertEqual(set(results), {shown})

    def test_a_reply_without_ascii_is_not_kept_whole(self):
        status, peak, out_path = self.exec_measured(reply_chunks(as_bytes("零件图纸尺寸"), 160) + [END])
        self.assertEqual(status, 0)
        self.assertLess(peak, PEAK_LIMIT_MIB)
        _, last = self.printed(out_path, b"agent_message")
        self.assertEqual(last, "── stop reason: end_turn\n".encode())


class BuiltinTurn(BuiltinArchiveCase):
    def test_a_huge_turn_is_shown_and_summed_up_as_far_as_the_summary_goes(self):
        piece = "the plate is modelled; "
        self.agent([WRITE_STEP] + reply_chunks(piece, 64) + [END])
        self.input_archive("plate.dxf", b"0\nEOF\n")
        self.queue_job(JOB)
        status, peak = measured(self, [BIN, "run", "--once"], self.env(), os.path.join(self.root, "stdout.txt"))
        self.assertEqual(status, 0)
        self.assertLess(peak, PEAK_LIMIT_MIB)
        summary = (piece * (50000 // len(piece) + 1))[:50000] + CUT
        finish = self.finish()
        self.assertEqual((finish["p_status"], finish["p_result_summary"]), ("succeeded", summary))
        replies = [e["message"] for e in self.events() if e["kind"] == "agent_message"]
        self.assertEqual([len(r) for r in replies], [len(summary)])
        self.assertEqual(replies, [summary])


if __name__ == "__main__":
    unittest.main()

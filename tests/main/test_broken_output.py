"""The worker's own output going nowhere: a reader of standard output and
error that goes away, or one that was gone from the start. None of it ends the worker: `run --once` still finishes its job and
says it is offline, `check` and `exec` end as they would otherwise (a line
that cannot be written is dropped; the exit status stays that of the work)."""

import json
import os
import subprocess
import unittest

from support.blackbox import BIN
from worker.test_run import JOB, RunCase, chunk

MODES = ("reader closes after 100 bytes", "reader gone from the start")


def run_with_broken_output(argv, env, cwd, mode, timeout=60):
    """Runs argv with its standard output and error broken as `mode` says;
    returns the exit status."""
    if mode == "reader closes after 100 bytes":
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stderr.close()
        proc.stdout.read(100)
        proc.stdout.close()
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=write_end, stderr=write_end)
        os.close(write_end)
    return proc.wait(timeout)


class Run(RunCase):
    def finishes_the_job_and_goes_offline(self, mode):
        self.agent([chunk("Done."), {"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        self.assertEqual(run_with_broken_output([BIN, "run", "--once"], self.env(), self.cwd, mode), 0)
        calls = self.calls()
        self.assertEqual([name for name, _ in calls if name != "worker_heartbeat"],
                         ["register_worker", "claim_next_job", "start_job", "finish_job"])
        finish = [args for name, args in calls if name == "finish_job"][0]
        self.assertEqual((finish["p_job_id"], finish["p_status"]), (JOB["id"], "succeeded"))
        self.assertEqual(calls[-1], ("worker_heartbeat", {"p_status": "offline"}))

    def test_reader_that_closes_after_100_bytes(self):
        self.finishes_the_job_and_goes_offline(MODES[0])

    def test_reader_gone_from_the_start(self):
        self.finishes_the_job_and_goes_offline(MODES[1])


class Commands(RunCase):
    def test_check_and_exec_end_as_they_would_otherwise(self):
        record = os.path.join(self.root, "received.jsonl")
        self.agent_command = self.agent_from(
            {"record": record, "methods": {"session/prompt": [chunk("Done."), {"result": {"stopReason": "end_turn"}}]}},
            "recording.json")
        env = self.env({"KORVANE_FREECAD_RPC_URL": "http://127.0.0.1:9", "TMPDIR": self.root})
        commands = {"check": ([BIN, "check"], ["initialize", "session/new", "initialize", "session/new"]),
                    "exec": ([BIN, "exec", "build the part"], ["initialize", "session/new", "session/prompt"])}
        for name, (argv, methods) in commands.items():
            for mode in MODES:
                with self.subTest(name + ", " + mode):
                    if os.path.exists(record):
                        os.remove(record)
                    self.assertEqual(run_with_broken_output(argv, env, self.cwd, mode), 0)
                    # The agent saw its conversation and none of the worker's own output.
                    with open(record) as f:
                        self.assertEqual([json.loads(line).get("method", "reply") for line in f], methods)

if __name__ == "__main__":
    unittest.main()

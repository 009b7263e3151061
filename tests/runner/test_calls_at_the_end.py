"""`korvane-worker run` with a tool call still going when the job ends: what
the owner's rows hold of it. A call held back for its details is written,
as it stands, when a cancel comes after it waited through an event tick
(without the wait it would have been in that tick's write), also when it
went out since, just before the cancel, and nothing the agent sends after
the cancel is; a call still going when the job times out
or its agent fails, or when the agent ends its turn and is closed, gets one
failed result saying so, followed by what its command printed. A result
shows the end of a long output, where a build's error is."""

import json
import os
import signal
import time
import unittest

from worker.test_run import RunCase, SHUTDOWN, chunk

# The runner writes the collected events this often.
EVENT_TICK = 1.5
# Tries of a case that a tick can pre-empt (see its test).
ATTEMPTS = 3
TIMEOUT_SECS = 10


def call_update(update_kind, **fields):
    return {"update": dict(sessionUpdate=update_kind, toolCallId="c1", **fields)}


# A call sent with a placeholder title, then the update that names it; the
# agent then works on without a word.
PLACEHOLDER_THEN_NAMED = [
    call_update("tool_call", title="Preparing", kind="execute", status="pending", rawInput={}),
    call_update("tool_call_update", title="Run make", rawInput={"command": "make"}),
]
OTHER_CALL = {"update": dict(sessionUpdate="tool_call", toolCallId="c2", title="Read notes", kind="read",
                             status="in_progress")}
RUNNING = [call_update("tool_call", title="Run make", kind="execute", status="in_progress",
                       rawInput={"command": "make"})]


ERROR_LINE = "src/module_400.c:12:5: error: expected ';' before '}' token\n"
BUILD_LINES = ["cc -c -O2 -Wall src/module_%d.c -o build/module_%d.o\n" % (i, i) for i in range(400)] + [ERROR_LINE]
CUT_MARK = "\n[\u2026]\n"
OUTPUT_LIMIT = 4000


def printed(text):
    """A piece of what the command printed, as Codex reports it."""
    return call_update("tool_call_update", _meta={"terminal_output_delta": {"data": text, "terminal_id": "c1"}})


class CallsAtTheEnd(RunCase):
    def rows(self):
        return [(e["kind"], e.get("message"), e.get("payload") or {}) for e in self.events()]

    def test_a_cancel_keeps_the_call_that_waited_through_a_tick_and_nothing_after(self):
        def owner_cancels(proc):
            self.fake.scenario()["tables"]["jobs"] = [{"id": "job-1", "status": "cancelled"}]

        def worker_stops(proc):
            proc.send_signal(signal.SIGTERM)

        for name, stop in (("owner's cancel", owner_cancels), ("worker stopped", worker_stops)):
            with self.subTest(name):
                self.fake.scenario()["tables"]["jobs"] = [{"id": "job-1", "status": "running"}]
                self.fake.scenario()["tables"]["job_events"] = []
                sent = os.path.join(self.root, "sent-" + name.replace(" ", "-").replace("'", ""))
                self.agent([*PLACEHOLDER_THEN_NAMED, {"write_file": {"path": sent, "text": "x"}},
                            {"wait_cancel": 1}, chunk("Written after the cancel."),
                            call_update("tool_call_update", status="completed", rawOutput="late"),
                            {"result": {"stopReason": "cancelled"}}])
                self.queue_job()
                proc = self.start("--once")
                self.wait_for(lambda: os.path.exists(sent))
                # Past one tick after the call: had it not waited for its
                # details, that tick would have written it.
                seen = os.path.getmtime(sent)
                self.wait_for(lambda: time.time() > seen + EVENT_TICK + 0.1)
                stop(proc)
                proc.wait(timeout=60)
                self.assertEqual(proc.returncode, 0, self.output())
                rows = self.rows()
                calls = [(m, p) for k, m, p in rows if k == "tool_call"]
                self.assertEqual(calls, [("Run make", {"tool_call_id": "c1", "status": "pending",
                                                        "tool_kind": "execute", "input": {"command": "make"}})],
                                 rows)
                self.assertNotIn("tool_result", [k for k, _, _ in rows], rows)
                self.assertNotIn("Written after the cancel.", [m for _, m, _ in rows], rows)
                if stop is owner_cancels:
                    self.assertEqual(self.calls("finish_job"), [])
                else:
                    self.assertEqual([a["p_error"] for _, a in self.calls("finish_job")], [SHUTDOWN])

    def test_a_cancel_keeps_a_call_that_waited_through_a_tick_and_went_out_just_before(self):
        # The call waits through a tick, then goes out (it starts, or reply
        # text comes) just before the cancel, into the batch the cancel drops.
        releases = [
            ("it starts", call_update("tool_call_update", status="in_progress"), "in_progress"),
            ("reply text comes", chunk("Looking."), "pending"),
        ]
        for stop in ("owner's cancel", "worker stopped"):
            for name, release, status in releases:
                with self.subTest(stop=stop, release=name):
                    for attempt in range(ATTEMPTS):
                        inserts = len(self.fake.requests("/rest/v1/job_events"))
                        rows, cancelled_at = self.cancel_just_after_a_release(stop, release, "%s-%d" % (name, attempt))
                        # A tick between the release and the cancel writes the
                        # batch as usual, before the cancel: then the case
                        # did not happen, and is made again.
                        if attempt + 1 < ATTEMPTS and self.written_before("Looking.", cancelled_at, inserts):
                            continue
                        self.assertEqual([(k, m, p) for k, m, p in rows if k == "tool_call" and p["tool_call_id"] == "c1"],
                                         [("tool_call", "Run make", {"tool_call_id": "c1", "status": status,
                                                                     "tool_kind": "execute", "input": {"command": "make"}})],
                                         rows)
                        self.assertNotIn("Looking.", [m for _, m, _ in rows], rows)
                        self.assertNotIn("Written after the cancel.", [m for _, m, _ in rows], rows)
                        break

    def cancel_just_after_a_release(self, stop, release, name):
        """Runs a job whose held call is released just before `stop`; returns
        its rows and when (on the fake's clock) the cancel reached the worker."""
        tag = "%s-%s" % (stop.replace(" ", "-").replace("'", ""), name.replace(" ", "-"))
        go, released = (os.path.join(self.root, "%s-%s" % (what, tag)) for what in ("go", "released"))
        self.fake.scenario()["tables"]["jobs"] = [{"id": "job-1", "status": "running"}]
        self.fake.scenario()["tables"]["job_events"] = []
        # Another call, which goes out at once and is written with
        # the next tick: the held one has waited through it then.
        self.agent([*PLACEHOLDER_THEN_NAMED, OTHER_CALL, {"wait_path": go}, release,
                    {"write_file": {"path": released, "text": "x"}},
                    {"wait_cancel": 1}, chunk("Written after the cancel."),
                    {"result": {"stopReason": "cancelled"}}])
        self.queue_job()
        proc = self.start("--once")
        self.wait_for(lambda: any(p.get("tool_call_id") == "c2" for _, _, p in self.rows()))
        if stop == "owner's cancel":
            # The owner's cancel is read the moment the call has
            # gone out: the status select waits for that.
            selects = len(self.fake.requests("/rest/v1/jobs"))
            self.fake.script({"method": "GET", "path": "/rest/v1/jobs", "hold": 30, "hold_until": released,
                              "json": [{"id": "job-1", "status": "cancelled"}]})
            self.wait_for(lambda: len(self.fake.requests("/rest/v1/jobs")) > selects)
            self.write(go, "")
            held = self.fake.requests("/rest/v1/jobs")[selects]
        else:
            self.write(go, "")
            self.wait_for(lambda: os.path.exists(released))
            signalled = time.monotonic()
            proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        self.assertEqual(proc.returncode, 0, self.output())
        return self.rows(), held["released"] if stop == "owner's cancel" else signalled

    def written_before(self, message, moment, since):
        """Whether an events insert after the first `since` that arrived before
        `moment` holds `message`."""
        return any(r["time"] < moment and json.dumps(message) in r["body"]
                   for r in self.fake.requests("/rest/v1/job_events")[since:])

    def test_a_result_shows_the_end_of_what_its_command_printed(self):
        exited = call_update("tool_call_update", status="failed", rawOutput={"exit_code": 2})
        huge_line = "start " + "x" * (1 << 20) + " the last words"
        cases = [
            ("a long build, a piece a line", RUNNING + [printed(line) for line in BUILD_LINES] + [exited],
             "cc -c -O2 -Wall src/module_0.c", "\n" + ERROR_LINE),
            ("a long build as the result's content", RUNNING + [call_update(
                "tool_call_update", status="failed",
                content=[{"type": "content", "content": {"type": "text", "text": "".join(BUILD_LINES)}}])],
             "cc -c -O2 -Wall src/module_0.c", "\n" + ERROR_LINE),
            ("one piece of 1 MiB", RUNNING + [printed(huge_line), exited], "start xxx", "x the last words"),
        ]
        for name, steps, starts, ends in cases:
            with self.subTest(name):
                self.fake.scenario()["tables"]["job_events"] = []
                self.agent(steps + [{"result": {"stopReason": "end_turn"}}])
                self.queue_job()
                run = self.run_once(timeout=90)
                self.assertEqual(run.status, 0, run)
                results = [p for k, _, p in self.rows() if k == "tool_result"]
                self.assertEqual(len(results), 1, self.rows())
                output = results[0]["output"]
                self.assertLessEqual(len(output), OUTPUT_LIMIT)
                self.assertTrue(output.startswith(starts), output[:200])
                self.assertTrue(output.endswith(ends), output[-200:])
                self.assertIn(CUT_MARK, output)

    def test_a_call_closed_at_the_end_keeps_what_it_printed_after_the_reason(self):
        cases = [
            ("the turn ends", [{"result": {"stopReason": "end_turn"}}], "Did not finish: the agent ended its turn."),
            ("time-out", [{"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}],
             "Did not finish: the job timed out."),
        ]
        for name, end, why in cases:
            for lines in (BUILD_LINES[-3:], BUILD_LINES):
                with self.subTest(name, lines=len(lines)):
                    self.fake.scenario()["tables"]["job_events"] = []
                    self.agent(RUNNING + [printed(line) for line in lines] + end)
                    self.queue_job()
                    run = self.run_once(extra_env={"KORVANE_JOB_TIMEOUT_SECS": str(TIMEOUT_SECS)}, timeout=90)
                    self.assertEqual(run.status, 0, run)
                    results = [p for k, _, p in self.rows() if k == "tool_result"]
                    self.assertEqual(len(results), 1, self.rows())
                    output = results[0]["output"]
                    self.assertLessEqual(len(output), OUTPUT_LIMIT)
                    if len(lines) == 3:
                        self.assertEqual(output, why + "\n" + "".join(lines))
                    else:
                        self.assertTrue(output.startswith(why + "\ncc -c -O2 -Wall src/module_0.c"), output[:200])
                        self.assertTrue(output.endswith("\n" + ERROR_LINE), output[-200:])
                        self.assertIn(CUT_MARK, output)

    def test_a_call_still_going_at_the_end_gets_one_failed_result(self):
        cases = [
            ("time-out", RUNNING + [{"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}],
             "Did not finish: the job timed out.", "job timed out after %ds" % TIMEOUT_SECS),
            ("time-out, the call still held", PLACEHOLDER_THEN_NAMED + [{"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}],
             "Did not finish: the job timed out.", "job timed out after %ds" % TIMEOUT_SECS),
            # The agent is closed after its turn, and its call with it.
            ("the turn ends", RUNNING + [{"result": {"stopReason": "end_turn"}}],
             "Did not finish: the agent ended its turn.", None),
            ("the agent exits", RUNNING + [{"sleep": 0.5}, {"exit": 3}], "Did not finish: the agent failed.", None),
            ("the agent answers with an error", RUNNING + [{"error": {"code": -32603, "message": "boom"}}],
             "Did not finish: the agent failed.", None),
        ]
        for name, steps, why, error in cases:
            with self.subTest(name):
                self.fake.scenario()["tables"]["job_events"] = []
                before = len(self.calls("finish_job"))
                self.agent(steps)
                self.queue_job()
                run = self.run_once(extra_env={"KORVANE_JOB_TIMEOUT_SECS": str(TIMEOUT_SECS)}, timeout=90)
                self.assertEqual(run.status, 0, run)
                rows = self.rows()
                of_call = [(k, m, p) for k, m, p in rows if p.get("tool_call_id") == "c1"]
                self.assertEqual([(k, m) for k, m, _ in of_call], [("tool_call", "Run make"), ("tool_result", "Run make")],
                                 rows)
                self.assertEqual(of_call[1][2], {"tool_call_id": "c1", "status": "failed", "output": why})
                finish = self.calls("finish_job")[before:]
                self.assertEqual([a["p_status"] for _, a in finish], ["succeeded" if name == "the turn ends" else "failed"])
                if error:
                    self.assertEqual(finish[0][1]["p_error"], error)


if __name__ == "__main__":
    unittest.main()

"""A job whose events far outgrow the part of a batch kept in memory: with
KORVANE_TEST_EVENT_BATCH_MEMORY lowered, its batches wait in temporary files,
and still reach job_events complete and in order, while nothing is ever left
in the temporary folder, not even by a worker killed in the middle of a
send."""

import os
import signal
import time
import unittest

from worker.test_run import RunCase

COUNT = 300


def tool_calls(count):
    """Tool calls whose titles need escaping, non-ASCII and all."""
    return [{"update": {"sessionUpdate": "tool_call", "toolCallId": "call-%d" % i,
                        "title": "Schritt %d — „Größe“ \"q\" \\ \t 日本" % i}} for i in range(count)]


class EventBatches(RunCase):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)

    def batch_env(self):
        return {"TMPDIR": self.tmp, "KORVANE_TEST_EVENT_BATCH_MEMORY": "512"}

    def tool_rows(self):
        return [e for e in self.events() if e["kind"] == "tool_call"]

    def test_spilled_batches_arrive_complete_and_in_order(self):
        self.agent(tool_calls(COUNT) + [{"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        run = self.run_once(extra_env=self.batch_env())
        self.assertEqual(run.status, 0, run)
        rows = self.tool_rows()
        self.assertEqual([r["payload"]["tool_call_id"] for r in rows], ["call-%d" % i for i in range(COUNT)])
        self.assertEqual(rows[7]["message"], "Schritt 7 — „Größe“ \"q\" \\ \t 日本")
        self.assertTrue(all(r["job_id"] == "job-1" for r in self.events()))
        self.assertEqual(self.event_codes()[-1], "workspace_removed")
        self.assertNotIn("keeping job events in memory", run.stdout)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_killed_worker_leaves_no_file(self):
        # The agent waits until the batch sends are held, then floods.
        held = os.path.join(self.root, "held")
        self.agent([{"wait_path": held}] + tool_calls(COUNT) + [{"sleep": 5}, {"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        proc = self.start("--once", extra_env=self.batch_env())
        self.wait_for(lambda: len(self.fake.requests("/rest/v1/job_events")) == 1)
        self.fake.script({"method": "POST", "path": "/rest/v1/job_events", "hold": 20, "times": None})
        self.write(held, "")
        self.wait_for(lambda: len(self.fake.requests("/rest/v1/job_events")) == 2)

        # The held batch is in a file that no name refers to.
        def spill_files():
            fd_dir = "/proc/%d/fd" % proc.pid
            links = []
            for fd in os.listdir(fd_dir):
                try:
                    links.append(os.readlink(os.path.join(fd_dir, fd)))
                except OSError:
                    pass
            return [link for link in links if link.startswith(self.tmp + "/")]
        self.assertTrue(all(link.endswith(" (deleted)") for link in spill_files()), spill_files())
        self.assertEqual(len(spill_files()), 1)
        self.assertEqual(os.listdir(self.tmp), [])

        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
        self.assertEqual(os.listdir(self.tmp), [])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class FloodDuringAWrite(RunCase):
    def test_a_flood_waits_in_the_pipe_while_events_are_written(self):
        # Every event write is held for seconds while the agent floods as
        # fast as the pipe takes it: the worker stops reading instead of
        # queueing the flood (which grows by tens of MiB a second).
        self.agent([{"flood": "x" * 200}, {"no_reply": True}])
        self.queue_job()
        self.fake.script({"method": "POST", "path": "/rest/v1/job_events", "hold": 2, "times": None})
        proc = self.start("--once")
        # The first write is the agent_started milestone, before the prompt;
        # the second is the prompt's first batch (on a loaded machine the
        # flood may hold everything up for tens of seconds).
        self.wait_for(lambda: len(self.fake.requests("/rest/v1/job_events")) >= 2, timeout=120)
        start = rss_kib(proc.pid)
        peak = start
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline and proc.poll() is None:
            peak = max(peak, rss_kib(proc.pid))
            time.sleep(0.05)
        self.assertIsNone(proc.poll())
        self.assertLess(peak - start, 8 * 1024, "the worker's memory grew from %d to %d KiB" % (start, peak))


if __name__ == "__main__":
    unittest.main()

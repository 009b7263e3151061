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
        self.agent([{"sleep": 2}] + tool_calls(COUNT) + [{"sleep": 5}, {"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        proc = self.start("--once", extra_env=self.batch_env())
        self.wait_for(lambda: len(self.fake.requests("/rest/v1/job_events")) == 1)
        self.fake.script({"method": "POST", "path": "/rest/v1/job_events", "hold": 20, "times": None})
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


if __name__ == "__main__":
    unittest.main()

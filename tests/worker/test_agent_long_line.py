"""A job whose agent writes a line far past the bound on a line while the
job's time-out comes: the worker drops the line as it arrives, with one
warning that gives its size, its memory stays low, and the time-out is
handled on time, not once the line is over."""

import json
import unittest

from support.peak_memory import PeakMemory
from worker.test_run import RunCase

PEAK_LIMIT_MIB = 256
LINE_BYTES = 400 << 20
TIMEOUT_SECS = 10
# The line is still arriving when the time-out comes, long enough after it
# that a late time-out shows on a loaded machine too.
LINE_SECS = 16
# What session/cancel gets to end the turn: an agent that could not write
# on would be killed only then.
CANCEL_GRACE_SECS = 20


class LongLineDuringAJob(RunCase):
    def test_the_time_out_keeps_its_time_while_a_long_line_arrives(self):
        self.agent([{"long_line": {"piece": "x", "times": LINE_BYTES, "secs": LINE_SECS}},
                    {"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}])
        self.queue_job()
        proc = self.start("--once", extra_env={"KORVANE_JOB_TIMEOUT_SECS": str(TIMEOUT_SECS)})
        peak = PeakMemory(proc.pid)
        try:
            self.assertEqual(proc.wait(timeout=40), 0)
        finally:
            peak.stop()
        self.assertLess(peak.mib, PEAK_LIMIT_MIB)

        # The time-out counts from the prompt, which follows the write of the
        # agent_started milestone.
        writes = self.fake.requests("/rest/v1/job_events")
        prompted = [r["time"] for r in writes if "agent_started" in r["body"]][0]
        timed_out = [r["time"] for r in writes if "timed_out" in r["body"]]
        self.assertEqual(len(timed_out), 1)
        self.assertGreater(timed_out[0] - prompted, TIMEOUT_SECS - 0.5)
        self.assertLess(timed_out[0] - prompted, TIMEOUT_SECS + (LINE_SECS - TIMEOUT_SECS) / 2)
        self.assertEqual([(c[1]["p_status"], c[1]["p_error"]) for c in self.calls("finish_job")],
                         [("failed", "job timed out after %ds" % TIMEOUT_SECS)])
        # The agent answers session/cancel once its line is over, not when
        # its grace ran out.
        self.assertLess(self.times("finish_job")[0] - prompted, TIMEOUT_SECS + CANCEL_GRACE_SECS - 3)
        warned = [l for l in self.output().splitlines() if "dropped a line of" in l]
        self.assertEqual(len(warned), 1)
        self.assertIn("WARN korvane_worker::acp: dropped a line of %d bytes on the agent's stdout" % LINE_BYTES,
                      warned[0])


if __name__ == "__main__":
    unittest.main()

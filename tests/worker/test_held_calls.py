"""`korvane-worker run` against a backend whose calls hang: every job-status
select and one heartbeat are held far past the request time limit. Calls the
worker gives up on must end at once, leave the claims and heartbeats going,
and never keep the process alive after it stopped."""

import json
import signal
import time
import unittest

from worker.test_run import RunCase, chunk, rpc_route

JOBS = 24
# Longer than the backend request limit (120 s): only the worker's own
# abandoning of a call ends it.
HOLD_SECS = 300
HEARTBEAT_PERIOD = 5.0
# How far a beat may arrive off its place on a loaded machine: a beat that
# waits for a held call is late by far more.
BEAT_JITTER = 1.5
# A stop with no job running takes at most this long.
STOP_LIMIT = 3.0


def job(i):
    return {"id": f"job-{i}", "title": f"Part {i}", "instructions": "Model it", "status": "claimed"}


class HeldCalls(RunCase):
    def test_held_selects_and_heartbeat_stop_nothing(self):
        self.fake.scenario()["tables"]["jobs"] = [{"id": job(i)["id"], "status": "running"} for i in range(JOBS)]
        self.agent([chunk("Done."), {"result": {"stopReason": "end_turn"}}])
        self.fake.script({"method": "GET", "path": "/rest/v1/jobs", "hold": HOLD_SECS, "times": None})
        for i in range(JOBS):
            self.queue_job(job(i))
        proc = self.start()

        self.wait_for(lambda: len(self.calls("finish_job")) == JOBS, timeout=90)
        self.wait_for(lambda: len(self.times("worker_heartbeat")) >= 3, timeout=30)
        self.fake.script(dict(rpc_route("worker_heartbeat", 204), hold=HOLD_SECS))
        beats = len(self.times("worker_heartbeat"))
        self.wait_for(lambda: len(self.times("worker_heartbeat")) == beats + 1, timeout=10)
        # The worker's next claim comes after the held beat arrived: the beat
        # is still held then, and the claims go on beside it.
        claims = len(self.calls("claim_next_job"))
        self.wait_for(lambda: len(self.calls("claim_next_job")) > claims, timeout=30)
        held_beat = self.fake.requests("/rest/v1/rpc/worker_heartbeat")[-1]
        self.assertNotIn("released", held_beat)

        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)
        self.assertLess(time.monotonic() - sent, STOP_LIMIT, self.output())
        self.assertEqual(proc.returncode, 0, self.output())
        self.assertIn("worker stopped", self.output())

        finishes = {args["p_job_id"]: (args["p_status"], t) for (_, args), t in
                    zip(self.calls("finish_job"), self.times("finish_job"))}
        self.assertEqual(sorted(finishes), sorted(job(i)["id"] for i in range(JOBS)))
        self.assertEqual({status for status, _ in finishes.values()}, {"succeeded"})
        # Each job's held select was ended by the worker when the job ended,
        # before the job was reported finished.
        for select in self.fake.requests("/rest/v1/jobs"):
            job_id = select["query"].rsplit("eq.", 1)[1]
            self.assertEqual(select.get("released_by"), "client", job_id)
            self.assertLess(select["released"], finishes[job_id][1] + 0.5, job_id)
        self.assertEqual(held_beat.get("released_by"), "client")
        self.assertGreaterEqual(held_beat["released"], sent, "the held beat lasted until the stop")
        self.assertLess(held_beat["released"] - sent, STOP_LIMIT)

        # The heartbeat kept its schedule from start to stop.
        beat_times = self.times("worker_heartbeat")[:-1]
        gaps = [b - a for a, b in zip(beat_times, beat_times[1:])]
        self.assertGreaterEqual(len(gaps), 3)
        for gap in gaps:
            self.assertGreater(gap, HEARTBEAT_PERIOD - BEAT_JITTER, gaps)
            self.assertLess(gap, HEARTBEAT_PERIOD + BEAT_JITTER, gaps)
        self.assertEqual(self.calls()[-1], ("worker_heartbeat", {"p_status": "offline"}))


if __name__ == "__main__":
    unittest.main()

"""How `korvane-worker run` ends when it is told to stop from outside while a
job runs: SIGTERM (a service manager) and SIGHUP (a closed terminal) abort the
job at once, finish it as failed and mark the worker offline; a SIGKILLed
worker still takes its agent with it."""

import os
import signal
import unittest

from support.blackbox import gone, kill_if_running, written_pids
from worker.test_run import SHUTDOWN, RunCase


class StopSignals(RunCase):
    def agent_pids(self, pid_file):
        self.wait_for(lambda: written_pids(pid_file) is not None)
        pids = written_pids(pid_file)
        for pid in pids:
            self.addCleanup(kill_if_running, pid)
        return pids

    def job_agent(self, prompt_steps):
        pid_file = os.path.join(self.root, "pids")
        self.agent_command = self.agent_from({"pid_file": pid_file, "methods": {"session/prompt": prompt_steps}},
                                             "agent.json")
        return pid_file

    def assertStopsDuringJob(self, name, sig):
        pid_file = self.job_agent([{"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}])
        self.queue_job()
        proc = self.start()
        agent, grandchild = self.agent_pids(pid_file)
        proc.send_signal(sig)
        self.assertEqual(proc.wait(timeout=20), 0)
        finish_and_beats = [c for c in self.calls() if c[0] in ("finish_job", "worker_heartbeat")]
        self.assertEqual(finish_and_beats[-2:], [
            ("finish_job", {"p_job_id": "job-1", "p_status": "failed", "p_result_summary": None,
                            "p_error": SHUTDOWN}),
            ("worker_heartbeat", {"p_status": "offline"})])
        self.assertEqual(self.calls()[-1][0], "worker_heartbeat")
        out = self.output()
        self.assertIn("WARN korvane_worker::worker: stopping on %s" % name, out)
        self.assertIn("WARN korvane_worker::worker: aborting the current job", out)
        self.assertNotIn("shutting down after the current job", out)
        self.wait_for(lambda: gone(agent) and gone(grandchild), timeout=5)
        self.assertFalse(os.path.exists(os.path.join(self.work, "job-1")))

    def test_sigterm_aborts_the_job_and_stops(self):
        self.assertStopsDuringJob("SIGTERM", signal.SIGTERM)

    def test_sighup_aborts_the_job_and_stops(self):
        self.assertStopsDuringJob("SIGHUP", signal.SIGHUP)

    def test_signal_after_the_abort_ends_the_worker_and_the_agents_group(self):
        # The agent ignores session/cancel, so the worker is still waiting for it.
        pid_file = self.job_agent([{"sleep": 60}, {"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        proc = self.start()
        agent, grandchild = self.agent_pids(pid_file)
        proc.send_signal(signal.SIGTERM)
        self.wait_for(lambda: "aborting the current job" in self.output())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), -signal.SIGTERM)
        self.wait_for(lambda: gone(agent) and gone(grandchild), timeout=5)
        self.assertEqual(self.calls("finish_job"), [])

    def test_sigkilled_worker_takes_its_agent_along(self):
        pid_file = self.job_agent([{"sleep": 60}, {"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        proc = self.start()
        agent, _ = self.agent_pids(pid_file)
        proc.kill()
        proc.wait(timeout=5)
        self.wait_for(lambda: gone(agent), timeout=5)


if __name__ == "__main__":
    unittest.main()

"""Nothing a job's agent started outlives the job. The fake agent starts a
plain child, a child in a session of its own and a double-forked daemon that
holds the agent's standard output; however the job ends, and when the worker
itself is killed with SIGKILL, none of them is alive 2 s later. An agent that
exits while its daemon still holds its output fails the job at once, not at
the job's time-out."""

import os
import signal
import time
import unittest

from support.blackbox import gone, kill_if_running, written_pids
from worker.test_run import SHUTDOWN, RunCase

# How long after the end of a job what its agent started may still run.
GONE_WITHIN = 2
ROLES = ("agent", "its child", "its child in a session of its own", "its daemon")
WAITS_FOR_CANCEL = [{"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}]


def owner_cancels(case, proc):
    case.fake.scenario()["tables"]["jobs"][0]["status"] = "cancelled"


def sigterm(case, proc):
    proc.send_signal(signal.SIGTERM)


def ctrl_c_twice(case, proc):
    proc.send_signal(signal.SIGINT)
    case.wait_for(lambda: "shutting down after the current job" in case.output())
    proc.send_signal(signal.SIGINT)


# How a job ends: its agent's prompt steps, extra settings, what happens once
# the agent's descendants run, and the job's (status, error) in finish_job
# (None: no finish_job).
ENDINGS = [
    ("normal end", [{"result": {"stopReason": "end_turn"}}], {}, None, ("succeeded", None)),
    ("owner cancel", WAITS_FOR_CANCEL, {}, owner_cancels, None),
    ("time-out", WAITS_FOR_CANCEL, {"KORVANE_JOB_TIMEOUT_SECS": "10"}, None, ("failed", "job timed out after 10s")),
    ("SIGTERM", WAITS_FOR_CANCEL, {}, sigterm, ("failed", SHUTDOWN)),
    ("Ctrl-C twice", WAITS_FOR_CANCEL, {}, ctrl_c_twice, ("failed", SHUTDOWN)),
]


class AgentDescendants(RunCase):
    def job_agent(self, prompt_steps):
        """The job's agent; returns the file its pids are written to."""
        path = os.path.join(self.root, "descendants-%d" % len(os.listdir(self.root)))
        self.agent_command = self.agent_from({"descendants": path, "methods": {"session/prompt": prompt_steps}},
                                             "agent.json")
        return path

    def descendants(self, path):
        """The pids of the agent and of what it started, once all of them run."""
        self.wait_for(lambda: written_pids(path) is not None)
        pids = list(written_pids(path))
        for pid in pids:
            self.addCleanup(kill_if_running, pid)
        return pids

    def assertAllGone(self, pids):
        deadline = time.monotonic() + GONE_WITHIN
        while not all(gone(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        alive = [role for role, pid in zip(ROLES, pids) if not gone(pid)]
        self.assertEqual(alive, [], "still running %d s after the end" % GONE_WITHIN)

    def finishes(self):
        return [(c[1]["p_status"], c[1]["p_error"]) for c in self.calls("finish_job")]

    def test_every_end_of_a_job_ends_all_its_agent_started(self):
        for what, steps, settings, act, finished in ENDINGS:
            with self.subTest(what):
                self.fake.state.requests.clear()
                self.fake.scenario()["tables"]["jobs"] = [{"id": "job-1", "status": "running"}]
                path = self.job_agent(steps)
                self.queue_job()
                proc = self.start("--once", extra_env=settings)
                pids = self.descendants(path)
                if act:
                    act(self, proc)
                self.assertEqual(proc.wait(timeout=40), 0)
                self.assertAllGone(pids)
                self.assertEqual(self.finishes(), [finished] if finished else [])

    def test_sigkilled_worker_leaves_nothing_its_agent_started(self):
        path = self.job_agent([{"sleep": 60}, {"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        proc = self.start()
        pids = self.descendants(path)
        self.wait_for(lambda: self.calls("start_job"))
        proc.kill()
        proc.wait(timeout=5)
        self.assertAllGone(pids)

    def test_agent_exiting_while_its_daemon_holds_its_output_fails_the_job_at_once(self):
        path = self.job_agent([{"exit": 3}])
        self.queue_job()
        proc = self.start("--once")
        pids = self.descendants(path)
        self.wait_for(lambda: self.calls("finish_job"), timeout=10)
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertEqual(self.finishes(),
                         [("failed", "ACP session/prompt: agent error -32603: agent process exited")])
        self.assertLess(self.times("finish_job")[0] - self.times("start_job")[0], 5)
        self.assertAllGone(pids)


if __name__ == "__main__":
    unittest.main()

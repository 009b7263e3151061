"""A job's workspace goes after the job however deep the folders an agent
leaves in it, also when the worker may open few files (`ulimit -n 256`, or
systemd's soft limit of 1024) and when a folder's full path is longer than
the system takes in one call (4096 bytes)."""

import os
import resource
import subprocess
import unittest

from support.blackbox import BIN, Run
from worker.test_run import JOB, RunCase, chunk

FILE_LIMIT = 256


def limit_open_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))


class DeepFolders(RunCase):
    def setUp(self):
        super().setUp()
        # Python's own rmtree, run by the base class, recurses once per level
        # and gives up on such trees; rm walks them in bounded memory. Added
        # last, it runs first.
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root], check=False)

    def run_limited(self):
        proc = subprocess.run([BIN, "run", "--once"], cwd=self.cwd, env=self.env(), capture_output=True,
                              text=True, errors="replace", timeout=120, preexec_fn=limit_open_files)
        return Run(proc)

    def test_the_workspace_goes_whatever_the_depth(self):
        cases = [
            # More levels than the worker may hold files open.
            ("1200 levels", {"path": "deep", "name": "d", "levels": 1200}),
            # 30 names of 200 bytes: the deepest path is about 6000 bytes long.
            ("a path past 4096 bytes", {"path": "long", "name": "n" * 200, "levels": 30}),
        ]
        for number, (name, tree) in enumerate(cases):
            with self.subTest(name):
                self.work = os.path.join(self.root, "jobs-%d" % number)
                self.fake.state.requests.clear()
                self.fake.scenario()["tables"]["job_events"].clear()
                self.agent([{"deep_dirs": tree}, chunk("Done."), {"result": {"stopReason": "end_turn"}}])
                self.queue_job()
                run = self.run_limited()
                self.assertEqual(run.status, 0, run)
                self.assertEqual(self.calls("finish_job")[0][1]["p_status"], "succeeded", run.stdout)
                self.assertNotIn("could not remove", run.stdout)
                self.assertFalse(os.path.lexists(os.path.join(self.work, JOB["id"])), run.stdout)
                self.assertIn("workspace_removed", self.event_codes())


if __name__ == "__main__":
    unittest.main()

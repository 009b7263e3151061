"""`korvane-worker run` given job ids that are not one plain file name: each
job is finished as failed with an error naming the id, no agent starts, and
nothing around the work root is created, changed or removed."""

import hashlib
import json
import os
import unittest

from worker.test_run import RunCase

# Ids a backend row might hold that would put the workspace somewhere else
# than one folder inside the work root (or be the work root itself).
HOSTILE_IDS = [
    "../evil",
    "",
    ".",
    "..",
    "a/b",
    "trailing/",
    "a\u0000b",
    "x" * 256,
    ".engine-status",
]


def listing(root):
    """Every path below `root` with its kind and, for files, a hash of the content."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            out[os.path.relpath(os.path.join(dirpath, name), root)] = "dir"
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


class HostileJobIds(RunCase):
    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.root, "agent-record.txt")
        self.agent_command = self.agent_from({"record": self.record}, "agent.json")
        # What an unchecked id would reach: another job's workspace, the
        # engine-status folder, a folder beside the work root and one far away.
        for rel in ("jobs/job-0/inputs/a.dxf", "jobs/.engine-status/fake/state", "evil/keep", "victim/keep"):
            self.write(os.path.join(self.root, rel), rel)

    def around_work_root(self):
        # The worker's HOME and current directory are the test's own.
        return {k: v for k, v in listing(self.root).items()
                if not k.startswith(("home", "work")) and k != os.path.basename(self.record)}

    def run_job_with_id(self, job_id):
        with self.fake.state.lock:
            self.fake.state.requests.clear()
        self.fake.scenario()["tables"]["jobs"].append({"id": job_id, "status": "running"})
        self.queue_job({"id": job_id, "title": "Hostile", "instructions": "Do it", "status": "claimed"})
        run = self.run_once()
        self.assertEqual(run.status, 0, run)
        return run

    def test_job_with_a_hostile_id_fails_and_touches_nothing(self):
        absolute = os.path.join(self.root, "victim")
        for job_id in HOSTILE_IDS + [absolute]:
            with self.subTest(job_id=job_id[:40]):
                before = self.around_work_root()
                run = self.run_job_with_id(job_id)
                self.assertEqual(self.around_work_root(), before)
                self.assertFalse(os.path.exists(self.record), "an agent was started")
                finish = self.calls("finish_job")
                self.assertEqual(len(finish), 1, run)
                shown = json.dumps(job_id)
                # What goes to the backend holds no U+0000, which its database
                # refuses (and so never hands out in an id).
                self.assertEqual(finish[0][1]["p_job_id"], job_id.replace("\0", "\ufffd"))
                self.assertEqual(finish[0][1]["p_status"], "failed")
                self.assertTrue(finish[0][1]["p_error"].startswith("job id " + shown + " "), finish[0][1])

    def test_plain_id_still_runs(self):
        self.run_job_with_id("job-2")
        self.assertEqual(self.calls("finish_job")[0][1]["p_status"], "succeeded")
        self.assertTrue(os.path.exists(self.record))


if __name__ == "__main__":
    unittest.main()

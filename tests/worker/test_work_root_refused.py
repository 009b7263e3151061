"""A worker whose work root is full or read-only fails the job that met it,
and takes no further job until a file can be written there again, instead
of failing every job in the queue.

The work root is a small tmpfs mounted in a mount namespace of the worker's
own (unshare -m); the test reaches it through /proc/PID/root to free space,
and through nsenter to remount it writable. Needs root."""

import os
import shutil
import subprocess
import unittest

from support.blackbox import BIN
from worker.test_run import RunCase, chunk

JOBS = ["job-%d" % n for n in range(1, 6)]
MOUNT = "/usr/bin/mount" if os.path.exists("/usr/bin/mount") else "/bin/mount"
SYSTEM_PATH = "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
# $1 is the work root, the rest the worker's command line.
MOUNT_TMPFS = SYSTEM_PATH + ' mount -t tmpfs -o size=256k korvane-test "$1"'
SETUPS = {
    # Filled to the last byte; a new name still fits, no data does.
    "full": MOUNT_TMPFS + ' && { ' + SYSTEM_PATH + ' head -c 1048576 /dev/zero > "$1/filler" 2>/dev/null; true; }',
    "read-only": MOUNT_TMPFS + " && " + SYSTEM_PATH + ' mount -o remount,ro "$1"',
}


def namespaces_available(folder):
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", MOUNT_TMPFS, "sh", folder],
                           capture_output=True)
    return probe.returncode == 0


class WorkRootRefused(RunCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.work)
        if not namespaces_available(self.work):
            self.skipTest("needs root with unshare, nsenter and tmpfs mounts")
        self.agent([chunk("Done."), {"result": {"stopReason": "end_turn"}}])
        scenario = self.fake.scenario()
        scenario["tables"]["jobs"] = [{"id": job, "status": "running"} for job in JOBS]
        for job in JOBS:
            scenario["tables"]["job_artifacts"].append({
                "job_id": job, "kind": "input", "name": "in.txt", "storage_path": job + "/in.txt",
                "created_at": "2026-01-01T00:00:00Z"})
            scenario["objects"]["job-artifacts/%s/in.txt" % job] = "x" * 100
            self.queue_job({"id": job, "title": "Part " + job, "instructions": "Model it", "status": "claimed"})

    def start_in_namespace(self, setup):
        self.out_path = os.path.join(self.root, "stdout.txt")
        out = open(self.out_path, "w")
        self.addCleanup(out.close)
        script = setup + ' && shift && exec "$@"'
        proc = subprocess.Popen([shutil.which("unshare"), "-m", "--propagation", "private", "sh", "-c", script,
                                 "sh", self.work, BIN, "run"], cwd=self.cwd,
                                env=self.env({"KORVANE_LOG": "info,korvane_worker::worker=debug"}),
                                stdout=out, stderr=subprocess.STDOUT)

        def stop():
            proc.kill()
            proc.wait()
        self.addCleanup(stop)
        return proc

    def finished(self):
        return [args for _, args in self.calls("finish_job")]

    def check_refusal(self, setup, error, repair):
        """Five queued jobs: the first fails with `error` and no claim follows
        until `repair(pid)` makes the work root take files again; then the
        other four run."""
        proc = self.start_in_namespace(SETUPS[setup])
        refused = "WARN korvane_worker::worker: the work root %s cannot hold a job: %s" % (self.work, error)
        self.wait_for(lambda: refused in self.output() or len(self.finished()) > 1, timeout=60)
        self.assertEqual(self.finished(), [
            {"p_job_id": "job-1", "p_status": "failed", "p_result_summary": None, "p_error": error}], self.output())
        self.assertIn(refused + "; taking no job until a file can be written there", self.output())

        # The check after the first wait fails, and no claim was made.
        self.wait_for(lambda: "still cannot hold a job" in self.output(), timeout=60)
        self.assertEqual(len(self.calls("claim_next_job")), 1, self.output())

        repair(proc.pid)
        self.wait_for(lambda: len(self.finished()) == len(JOBS), timeout=90)
        self.assertEqual([(f["p_job_id"], f["p_status"]) for f in self.finished()],
                         [("job-1", "failed")] + [(job, "succeeded") for job in JOBS[1:]], self.output())
        out = self.output()
        taking = out.index("the work root %s takes files again; taking jobs" % self.work)
        self.assertLess(out.index("still cannot hold a job"), taking)
        self.assertLess(taking, out.index("claimed 'Part job-2'"))

    def test_a_full_work_root(self):
        self.check_refusal("full", "write input in.txt: No space left on device",
                           lambda pid: os.remove("/proc/%d/root%s/filler" % (pid, self.work)))

    def test_a_read_only_work_root(self):
        self.check_refusal(
            "read-only", "create workspace %s/job-1: Read-only file system" % self.work,
            lambda pid: subprocess.run(["nsenter", "-t", str(pid), "-m", MOUNT, "-o", "remount,rw", self.work],
                                       check=True))


if __name__ == "__main__":
    unittest.main()

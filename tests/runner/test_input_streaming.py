"""Input files go to disk as they arrive: a job whose input is larger than
the memory the worker may have still runs, a download that breaks off leaves
no file behind, and an allocation that fails during a job fails that job
alone while the worker goes on to report it."""

import os
import resource
import shutil
import subprocess
import unittest

from support.blackbox import BIN
from support.peak_memory import PeakMemory
from worker.test_run import JOB, RunCase, chunk

MIB = 1 << 20
PIECE = "0123456789abcdef" * 64  # 1 KiB
INPUT_BYTES = 128 * MIB
# Address space for the whole worker: far less than it would need to hold
# the input, enough for everything else.
SMALL_LIMIT = 256 * MIB
PEAK_LIMIT_MIB = 64


def sanitized():
    libraries = subprocess.run(["ldd", BIN], capture_output=True, text=True).stdout
    return "libasan" in libraries or "libtsan" in libraries


def artifact(name, path):
    return {"job_id": JOB["id"], "kind": "input", "name": name, "storage_path": path,
            "created_at": "2026-01-01T00:00:00Z"}


class InputStreaming(RunCase):
    def run_limited(self, limit, *args):
        """`run --once` with its address space limited to `limit` bytes;
        (exit status, peak resident MiB, stdout)."""
        if sanitized():
            self.skipTest("a sanitizer's runtime reserves more address space than the limit")

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        out_path = os.path.join(self.root, "stdout.txt")
        with open(out_path, "w") as out:
            proc = subprocess.Popen([BIN, "run", "--once", *args], cwd=self.cwd, env=self.env(), stdout=out,
                                    stderr=subprocess.STDOUT, preexec_fn=limit_memory)
            peak = PeakMemory(proc.pid)
            try:
                status = proc.wait(timeout=120)
            finally:
                peak.stop()
        with open(out_path, encoding="utf-8", errors="replace") as f:
            return status, peak.mib, f.read()

    def add_input(self, name, path, body):
        scenario = self.fake.scenario()
        scenario["tables"]["job_artifacts"].append(artifact(name, path))
        if body is not None:
            scenario["objects"]["job-artifacts/" + path] = body

    def inputs(self):
        return sorted(os.listdir(os.path.join(self.work, JOB["id"], "inputs")))

    def test_an_input_larger_than_the_worker_may_hold_is_written_as_it_arrives(self):
        self.agent([chunk("Read it."), {"result": {"stopReason": "end_turn"}}])
        self.add_input("big.bin", "job-1/input/big", {"repeat": PIECE, "count": INPUT_BYTES // len(PIECE)})
        self.queue_job()
        status, peak_mib, out = self.run_limited(SMALL_LIMIT, "--keep-workspaces")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.calls("finish_job")[0][1], {
            "p_job_id": JOB["id"], "p_status": "succeeded", "p_result_summary": "Read it.", "p_error": None})
        self.assertLess(peak_mib, PEAK_LIMIT_MIB)
        self.assertEqual(self.inputs(), ["big.bin"])
        path = os.path.join(self.work, JOB["id"], "inputs", "big.bin")
        self.assertEqual(os.path.getsize(path), INPUT_BYTES)
        with open(path, "rb") as f:
            self.assertEqual(f.read(len(PIECE)), PIECE.encode())

    def test_a_failed_download_leaves_no_file(self):
        cut = {"repeat": PIECE, "count": 4096, "cut_after": 1500 * 1024}
        cases = [
            # The body breaks off midway: the transport's error alone.
            ("cut.bin", cut, "download input cut.bin: error decoding response body: "),
            # An error reply is read as the error, not written as the input.
            ("gone.bin", None,
             "download input gone.bin: download job-1/input/gone.bin: 400 Bad Request: Object not found"),
        ]
        for name, body, error in cases:
            with self.subTest(name=name):
                with self.fake.state.lock:
                    self.fake.state.requests.clear()
                    self.fake.scenario()["tables"]["job_artifacts"].clear()
                self.add_input("first.txt", "job-1/input/first.txt", "kept\n")
                self.add_input(name, "job-1/input/" + name, body)
                self.queue_job()
                run = self.run_once("--keep-workspaces")
                self.assertEqual(run.status, 0, run)
                finish = self.calls("finish_job")[0][1]
                self.assertEqual(finish["p_status"], "failed")
                self.assertTrue(finish["p_error"].startswith(error), finish["p_error"])
                # The input before it stays; nothing of the failed one does.
                self.assertEqual(self.inputs(), ["first.txt"])

    def test_a_full_disk_is_named_with_the_input(self):
        unshare = shutil.which("unshare")
        usable = unshare and subprocess.run([unshare, "-m", "true"], capture_output=True).returncode == 0
        if os.geteuid() != 0 or not usable:
            self.skipTest("needs root and mount namespaces")
        self.add_input("first.txt", "job-1/input/first.txt", "kept\n")
        self.add_input("big.bin", "job-1/input/big", {"repeat": PIECE, "count": 4096})
        self.queue_job()
        os.makedirs(self.work)
        # The work root is a 1 MiB file system of its own, private to the
        # worker; what is left in inputs is listed before it goes.
        script = ('"$3" -t tmpfs -o size=1m tmpfs "$1" || exit 99; "$2" run --once --keep-workspaces; s=$?; '
                  'echo "inputs: $("$4" -A "$1/job-1/inputs")"; exit $s')
        tools = [shutil.which("mount"), shutil.which("ls")]
        proc = subprocess.run([unshare, "-m", "/bin/sh", "-c", script, "sh", self.work, BIN, *tools], cwd=self.cwd,
                              env=self.env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc)
        self.assertEqual(self.calls("finish_job")[0][1]["p_error"], "write input big.bin: No space left on device")
        self.assertIn("inputs: first.txt\n", proc.stdout)

    def test_an_input_past_the_file_size_limit_fails_the_job_and_the_worker_goes_on(self):
        # A service's LimitFSIZE: the write that would pass it fails the job
        # instead of ending the worker by SIGXFSZ.
        self.add_input("big.bin", "job-1/input/big", {"repeat": PIECE, "count": 16 * 1024})
        self.queue_job()

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (8 * MIB, 8 * MIB))

        proc = subprocess.run([BIN, "run", "--once", "--keep-workspaces"], cwd=self.cwd, env=self.env(),
                              capture_output=True, text=True, timeout=120, preexec_fn=limit_file_size)
        self.assertEqual(proc.returncode, 0, proc)
        self.assertEqual(self.calls("finish_job")[0][1]["p_error"], "write input big.bin: File too large")
        self.assertEqual(self.calls()[-1], ("worker_heartbeat", {"p_status": "offline"}))
        self.assertEqual(self.inputs(), [])

    def test_an_allocation_that_fails_fails_the_job_and_the_worker_goes_on(self):
        # A listing of input files far larger than the worker's memory limit.
        self.fake.script({"method": "GET", "path": "/rest/v1/job_artifacts", "generated": {
            "head": "[", "repeat": '{"name":"a","storage_path":"p"},', "count": 2 * (1 << 30) // 32,
            "tail": '{"name":"a","storage_path":"p"}]'}})
        self.queue_job()
        status, _, out = self.run_limited(2 * SMALL_LIMIT)
        self.assertEqual(status, 0, out)
        self.assertNotIn("bad_alloc", out)
        calls = self.calls()
        # Heartbeats go on meanwhile; the last one says the worker went offline.
        self.assertEqual([c[0] for c in calls if c[0] != "worker_heartbeat"],
                         ["register_worker", "claim_next_job", "start_job", "finish_job"])
        self.assertEqual(self.calls("finish_job")[0][1], {
            "p_job_id": JOB["id"], "p_status": "failed", "p_result_summary": None,
            "p_error": "the worker ran out of memory"})
        self.assertEqual(calls[-1], ("worker_heartbeat", {"p_status": "offline"}))
        self.assertFalse(os.path.exists(os.path.join(self.work, JOB["id"])))


if __name__ == "__main__":
    unittest.main()

"""`korvane-worker run` stopped while no job runs, with its claim under way
against a backend that takes requests and never answers them, or while the
name it was sent to is being looked up at a name server that never answers:
the claim is given up a short while after the signal and logged as a failed
claim, the "offline" heartbeat has a bound of its own, nothing is sent twice,
and the worker is gone well within the 10 s that a container manager waits
before SIGKILL."""

import os
import random
import shutil
import signal
import socket
import subprocess
import time
import unittest

from fixtures.fake_supabase import FakeSupabase
from worker.test_run import RunCase, rpc_route, scenario

# Longer than the backend request limit (120 s): only the worker's own
# giving up ends these calls.
HOLD_SECS = 300
STOP_LIMIT = 10.0
CLAIM = "/rest/v1/rpc/claim_next_job"
HEARTBEAT = "/rest/v1/rpc/worker_heartbeat"
CLAIM_GIVEN_UP = ("WARN korvane_worker::worker: claim failed: rpc claim_next_job: "
                  "no reply 3 s after the stop; the backend may have applied it")
OFFLINE_GIVEN_UP = ("WARN korvane_worker::worker: could not mark worker offline: rpc worker_heartbeat: "
                    "no reply within 5 s")
UNANSWERED_HOST = "unanswered.test"
UNSHARE = shutil.which("unshare")
MOUNT = shutil.which("mount")


class StopWithoutReplies(RunCase):
    def stop(self, proc, sig):
        """Sends `sig`; the seconds until the worker ended."""
        sent = time.monotonic()
        proc.send_signal(sig)
        try:
            proc.wait(timeout=STOP_LIMIT + 20)
        except subprocess.TimeoutExpired:
            self.fail("still running %.0f s after %s:\n%s" % (STOP_LIMIT + 20, sig.name, self.output()))
        return time.monotonic() - sent

    def assertStoppedInTime(self, proc, elapsed):
        out = self.output()
        self.assertLess(elapsed, STOP_LIMIT, out)
        self.assertEqual(proc.returncode, 0, out)
        lines = out.splitlines()
        for expected in (CLAIM_GIVEN_UP, OFFLINE_GIVEN_UP, "INFO korvane_worker::worker: worker stopped"):
            self.assertEqual(sum(expected in line for line in lines), 1, (expected, out))
        # The claim went out once and was not sent again; the last request is
        # the "offline" heartbeat.
        self.assertEqual(len(self.calls("claim_next_job")), 1)
        self.assertEqual(self.calls()[-1], ("worker_heartbeat", {"p_status": "offline"}))
        self.assertEqual(len([c for c in self.calls("worker_heartbeat") if c[1] == {"p_status": "offline"}]), 1)

    def test_unanswered_claim_and_heartbeat(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.fresh_backend()
                self.fake.script([dict(rpc_route("claim_next_job"), hold=HOLD_SECS, times=None),
                                  dict(rpc_route("worker_heartbeat", 204), hold=HOLD_SECS, times=None)])
                proc = self.start()
                self.wait_for(lambda: self.fake.requests(CLAIM))
                elapsed = self.stop(proc, sig)
                self.assertStoppedInTime(proc, elapsed)
                # The worker ended both calls itself.
                for path in (CLAIM, HEARTBEAT):
                    for held in self.fake.requests(path):
                        self.assertEqual(held.get("released_by"), "client", path)

    def test_name_server_that_never_answers(self):
        nameserver, queries = self.silent_name_server()
        resolv = self.write(os.path.join(self.root, "resolv.conf"), "nameserver %s\n" % nameserver)
        # Sends the worker on to a host name inside a mount namespace whose
        # /etc/resolv.conf names the silent server.
        wrapper = (UNSHARE, "-m", "sh", "-c", '"$0" --bind "$1" /etc/resolv.conf && shift && exec "$@"',
                   MOUNT, resolv)
        self.assertNamespaceWorks(wrapper)
        elsewhere = {"Location": "http://%s:%d{path}" % (UNANSWERED_HOST, self.fake.port)}
        self.fake.script([dict(rpc_route(function, 307), headers=elsewhere, times=None)
                          for function in ("claim_next_job", "worker_heartbeat")])
        proc = self.start(wrapper=wrapper)
        self.wait_for(lambda: UNANSWERED_HOST.split(".")[0].encode() in queries())
        elapsed = self.stop(proc, signal.SIGTERM)
        self.assertStoppedInTime(proc, elapsed)

    # ---- helpers ----

    def fresh_backend(self):
        self.fake.stop()
        self.fake = FakeSupabase(scenario()).start()
        self.addCleanup(self.fake.stop)

    def silent_name_server(self):
        """A UDP socket on port 53 of a loopback address of its own that reads
        queries and never answers; its address and a function returning
        every byte received so far."""
        if os.geteuid() != 0 or not UNSHARE or not MOUNT:
            self.skipTest("needs root, unshare and mount for a name server of its own")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        for _ in range(20):
            address = "127.53.%d.%d" % (random.randint(1, 254), random.randint(1, 254))
            try:
                sock.bind((address, 53))
                break
            except OSError:
                continue
        else:
            self.skipTest("no free loopback address for port 53")
        sock.setblocking(False)
        received = bytearray()

        def queries():
            try:
                while True:
                    received.extend(sock.recv(4096))
            except BlockingIOError:
                pass
            return bytes(received)
        return address, queries

    def assertNamespaceWorks(self, wrapper):
        probe = subprocess.run([*wrapper, "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr.strip())


if __name__ == "__main__":
    unittest.main()

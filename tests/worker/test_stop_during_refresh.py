"""`korvane-worker run` told to stop while it refreshes the engine status, with
no job running: SIGTERM, SIGHUP and Ctrl-C (once or twice) cut the refresh
short, whether the usage probe waits on an agent that never answers
`initialize` or the report of a finished probe waits on the backend. The
probe's agent is closed and its transcripts removed as after any probe,
nothing more is published or claimed, and the "offline" heartbeat is the
worker's last request, sent within the 3 s the README gives for a stop."""

import os
import signal
import time
import unittest

from fixtures.fake_supabase import FakeSupabase
from support.blackbox import gone, kill_if_running, written_pids
from worker.test_run import RunCase, rpc_route, scenario, subscribed

# Well inside the 3 s an idle stop may take, with room for a loaded host.
STOP_LIMIT = 3.0
# Longer than any stop may take, so a worker that waits for it fails.
HELD_PUBLICATION = 30
OFFLINE = ("worker_heartbeat", {"p_status": "offline"})


class StopDuringRefresh(RunCase):
    def start_case(self, name, agent, routes):
        """A fresh backend, work directory and probe agent for one case; the
        worker started with its start-up refresh on."""
        self.fake = FakeSupabase(scenario()).start()
        self.addCleanup(self.fake.stop)
        self.fake.script(routes)
        case_root = os.path.join(self.root, name.replace(" ", "-"))
        self.work = os.path.join(case_root, "jobs")
        self.pid_file = os.path.join(case_root, "pids")
        self.record = os.path.join(case_root, "agent.jsonl")
        os.makedirs(case_root)
        self.agent_command = self.agent_from(
            dict(agent, pid_file=self.pid_file, record=self.record, transcript=True),
            os.path.join(case_root, "agent.json"))
        return self.start(extra_env={"KORVANE_ENGINE_STATUS_INTERVAL_SECS": "900"})

    def agent_pids(self):
        self.wait_for(lambda: written_pids(self.pid_file) is not None)
        pids = written_pids(self.pid_file)
        for pid in pids:
            self.addCleanup(kill_if_running, pid)
        return pids

    def received(self, method):
        if not os.path.exists(self.record):
            return False
        with open(self.record) as f:
            return ('"method":"%s"' % method) in f.read()

    def transcripts(self):
        """The transcript folder the fake agent made for the probe directory."""
        probe_dir = os.path.realpath(os.path.join(self.work, ".engine-status", "fake"))
        name = "".join(c if c.isascii() and c.isalnum() else "-" for c in probe_dir)
        return os.path.join(self.home, ".claude", "projects", name)

    def test_every_stop_signal_cuts_the_refresh_short(self):
        never_initializes = {"methods": {"initialize": [{"no_reply": True}]}}
        held_report = [dict(rpc_route("worker_report_engine_status", 204), hold=HELD_PUBLICATION)]
        cases = [
            # name, signals sent back to back, what the refresh waits on
            ("SIGTERM", (signal.SIGTERM,), "probe"),
            ("SIGHUP", (signal.SIGHUP,), "probe"),
            ("second Ctrl-C", (signal.SIGINT, signal.SIGINT), "probe"),
            ("first Ctrl-C", (signal.SIGINT,), "probe"),
            ("SIGTERM", (signal.SIGTERM,), "publication"),
        ]
        for name, signals, held in cases:
            with self.subTest(name, held=held):
                if held == "probe":
                    proc = self.start_case(name + " " + held, never_initializes, [])
                else:
                    proc = self.start_case(name + " " + held, subscribed("pro", "Pro plan"), held_report)
                started = time.monotonic()
                agent_pid, grandchild = self.agent_pids()
                if held == "probe":
                    self.wait_for(lambda: self.received("initialize"))
                    time.sleep(max(0.0, started + 3 - time.monotonic()))
                else:
                    self.wait_for(lambda: self.calls("worker_report_engine_status"))
                transcripts_made = os.path.isdir(self.transcripts())
                sent = time.monotonic()
                for sig in signals:
                    proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=5), 0)
                self.assertLess(time.monotonic() - sent, STOP_LIMIT)

                published = ["worker_report_engine_status"] if held == "publication" else []
                calls = self.calls()
                self.assertEqual([c[0] for c in calls], ["register_worker", *published, "worker_heartbeat"])
                self.assertEqual(calls[-1], OFFLINE)
                self.assertEqual(self.fake.requests()[-1]["path"], "/rest/v1/rpc/worker_heartbeat")
                if held == "publication":
                    self.wait_for(lambda: self.fake.requests("/rest/v1/rpc/worker_report_engine_status")[0]
                                  .get("released_by") == "client", timeout=2)
                self.wait_for(lambda: gone(agent_pid) and gone(grandchild), timeout=2)
                # A finished probe removed its own before it was published.
                self.assertEqual(transcripts_made, held == "probe")
                self.assertFalse(os.path.exists(self.transcripts()))
                out = self.output()
                self.assertIn("INFO korvane_worker::worker: stopped the engine status refresh at engine fake", out)
                self.assertIn("worker stopped", out)
                self.assertNotIn("could not read the usage", out)


if __name__ == "__main__":
    unittest.main()

"""`korvane-worker run` against the fake Supabase backend and the scripted fake
agent: registration, claims, the start and finish of jobs, heartbeats,
cancellation by a job's owner, Ctrl-C drain and abort, and start-up failures.
The assertions are on the backend functions the worker called (in order, with
their arguments) and on the job_events rows it wrote."""

import json
import os
import shlex
import signal
import subprocess
import sys
import time
import unittest

from fixtures.fake_supabase import FakeSupabase
from support.blackbox import BIN, FIXTURES, BlackBoxCase

FAKE_AGENT = os.path.join(FIXTURES, "fake_agent.py")
EMAIL = "worker@example.test"
JOB = {"id": "job-1", "title": "Bracket", "instructions": "Model the bracket", "status": "claimed"}
SHUTDOWN = "the worker was shut down while the job was running"


def chunk(text):
    return {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}


def scenario():
    return {
        "accounts": {EMAIL: {"password": "pw", "user_id": "u-1", "app_metadata": {"role": "worker"}}},
        "tables": {"jobs": [{"id": "job-1", "status": "running"}], "job_artifacts": [], "job_events": []},
        "rpc": {
            "register_worker": {"json": {"id": "w-1", "name": "bench"}},
            "worker_heartbeat": {"status": 204},
            "claim_next_job": {"status": 200},
            "start_job": {"status": 204},
            "finish_job": {"status": 204},
            "worker_report_engine_status": {"status": 204},
        },
    }


def rpc_route(function, status=200, json_body=None, times=1):
    route = {"method": "POST", "path": "/rest/v1/rpc/" + function, "status": status, "times": times}
    if json_body is not None:
        route["json"] = json_body
    return route


def api_failure(function, status, code=None, message="refused"):
    body = {"message": message}
    if code is not None:
        body["code"] = code
    return rpc_route(function, status, body)


class RunCase(BlackBoxCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeSupabase(scenario()).start()
        self.addCleanup(self.fake.stop)
        self.work = os.path.join(self.root, "jobs")
        self.agent({})

    def agent(self, prompt_steps):
        """The fake agent that jobs run on; `prompt_steps` answer session/prompt."""
        scenario = {"methods": {"session/prompt": prompt_steps}} if prompt_steps else {}
        self.agent_command = self.agent_from(scenario, "agent.json")

    def agent_from(self, scenario, name):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            json.dump(scenario, f)
        return " ".join(shlex.quote(p) for p in (sys.executable, FAKE_AGENT, path))

    def queue_job(self, job=JOB):
        self.fake.script(rpc_route("claim_next_job", json_body=job))

    def env(self, extra=None):
        env = self.base_env()
        env.update({
            "SUPABASE_URL": self.fake.url,
            "SUPABASE_PUBLISHABLE_KEY": "pk-test",
            "KORVANE_WORKER_EMAIL": EMAIL,
            "KORVANE_WORKER_PASSWORD": "pw",
            "KORVANE_WORK_DIR": self.work,
            "KORVANE_ENGINES": "fake",
            "KORVANE_ENGINE_COMMAND_FAKE": self.agent_command,
            "KORVANE_POLL_INTERVAL_SECS": "1",
            "KORVANE_HEARTBEAT_INTERVAL_SECS": "1",
            "KORVANE_ENGINE_STATUS_INTERVAL_SECS": "0",
        })
        env.update(extra or {})
        return env

    def run_once(self, *args, extra_env=None, timeout=60):
        return self.run_bin("run", "--once", *args, env=self.env(extra_env), timeout=timeout)

    def start(self, *args, extra_env=None, wrapper=()):
        """The worker as a background process, its output in files; `wrapper`
        is a command that ends by executing the worker in its own place."""
        self.out_path = os.path.join(self.root, "stdout.txt")
        self.err_path = os.path.join(self.root, "stderr.txt")
        out = open(self.out_path, "w")
        err = open(self.err_path, "w")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        proc = subprocess.Popen([*wrapper, BIN, "run", *args], cwd=self.cwd, env=self.env(extra_env), stdout=out, stderr=err)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)
        return proc

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if what():
                return
            time.sleep(0.05)
        self.fail("timed out waiting")

    def calls(self, function=None):
        """(function, arguments) of every RPC call, in arrival order."""
        out = []
        for r in self.fake.requests():
            if r["path"].startswith("/rest/v1/rpc/"):
                name = r["path"][len("/rest/v1/rpc/"):]
                if function is None or name == function:
                    out.append((name, json.loads(r["body"]) if r["body"] else None))
        return out

    def times(self, function):
        return [r["time"] for r in self.fake.requests("/rest/v1/rpc/" + function)]

    def events(self):
        return self.fake.scenario()["tables"]["job_events"]

    def event_codes(self):
        return [(e.get("payload") or {}).get("code") for e in self.events()]


class OneJob(RunCase):
    def test_registers_claims_runs_and_finishes_in_order(self):
        self.agent([chunk("Done."), {"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        run = self.run_once("--name", "bench")
        self.assertEqual(run.status, 0, run)
        calls = self.calls()
        self.assertEqual([c[0] for c in calls],
                         ["register_worker", "claim_next_job", "start_job", "finish_job", "worker_heartbeat"])
        self.assertEqual(calls[0][1], {
            "p_name": "bench",
            "p_engines": ["fake"],
            "p_capabilities": {"os": "linux", "arch": "x86_64", "max_concurrent_jobs": 1, "builtin_agents": []},
            "p_version": "0.3.0",
        })
        self.assertEqual(calls[1][1], {"p_engines": ["fake"], "p_builtin_agents": []})
        self.assertEqual(calls[2][1], {"p_job_id": "job-1"})
        self.assertEqual(calls[3][1], {"p_job_id": "job-1", "p_status": "succeeded",
                                       "p_result_summary": "Done.", "p_error": None})
        self.assertEqual(calls[4][1], {"p_status": "offline"})
        # The workspace is gone before the job is reported, and says so.
        self.assertFalse(os.path.exists(os.path.join(self.work, "job-1")))
        self.assertIn("workspace_removed", self.event_codes())
        self.assertTrue(all(e["job_id"] == "job-1" for e in self.events()))
        for line in ("registered as 'bench' with engines fake worker=w-1", "claimed 'Bracket' job=job-1",
                     "INFO korvane_worker::worker: succeeded job=job-1", "worker stopped"):
            self.assertIn(line, run.stdout)
        self.assertNotIn("MCP servers for agents", run.stdout)

    def test_failed_job_keeps_its_summary(self):
        self.agent([chunk("Half of it."), {"result": {"stopReason": "max_tokens"}}])
        self.queue_job()
        run = self.run_once()
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.calls("finish_job")[0][1], {
            "p_job_id": "job-1", "p_status": "failed",
            "p_result_summary": "Half of it.", "p_error": "agent stopped early: max_tokens"})
        self.assertIn("WARN korvane_worker::worker: failed: agent stopped early: max_tokens job=job-1", run.stdout)

    def test_keep_workspaces_leaves_the_workspace(self):
        self.queue_job()
        run = self.run_once("--keep-workspaces")
        self.assertEqual(run.status, 0, run)
        self.assertTrue(os.path.isdir(os.path.join(self.work, "job-1", "outputs")))
        self.assertNotIn("workspace_removed", self.event_codes())

    def test_job_that_cannot_start(self):
        cases = [
            ("cancelled before the start", api_failure("start_job", 400, "P0002", "job is not claimed"), None),
            ("another code", api_failure("start_job", 400, "p0002", "odd"),
             "worker could not start the job: rpc start_job: 400 Bad Request (p0002): odd"),
            ("server error", api_failure("start_job", 500),
             "worker could not start the job: rpc start_job: 500 Internal Server Error: refused"),
        ]
        for what, route, error in cases:
            with self.subTest(what):
                self.fake.state.requests.clear()
                self.fake.script(route)
                self.queue_job()
                run = self.run_once()
                self.assertEqual(run.status, 0, run)
                finishes = self.calls("finish_job")
                if error is None:
                    self.assertEqual(finishes, [])
                    self.assertIn("job was cancelled before it started job=job-1", run.stdout)
                else:
                    self.assertEqual(finishes, [("finish_job", {"p_job_id": "job-1", "p_status": "failed",
                                                                "p_result_summary": None, "p_error": error})])
                    self.assertIn("ERROR korvane_worker::worker: start_job failed: " + error[len("worker could not start the job: "):],
                                  run.stdout)
                # No workspace was made and the worker still stops in order.
                self.assertFalse(os.path.exists(os.path.join(self.work, "job-1")))
                self.assertEqual(self.calls()[-1], ("worker_heartbeat", {"p_status": "offline"}))

    def test_owner_cancels_the_running_job(self):
        self.fake.scenario()["tables"]["jobs"] = [{"id": "job-1", "status": "cancelled"}]
        self.agent([{"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}])
        self.queue_job()
        run = self.run_once()
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.calls("finish_job"), [])
        self.assertIn("INFO korvane_worker::worker: cancelled by its owner job=job-1", run.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.work, "job-1")))
        self.assertNotIn("workspace_removed", self.event_codes())
        self.assertEqual([r["query"] for r in self.fake.requests("/rest/v1/jobs")][0], "select=status&id=eq.job-1")

    def test_owner_cancel_while_the_agent_starts_leaves_it_the_whole_grace(self):
        # The cancel is seen at the watcher's first look, while the agent is
        # still in its initialize; the agent then ignores the session/cancel
        # it is sent once its session is open, and is ended only the whole
        # grace after that.
        self.fake.scenario()["tables"]["jobs"] = [{"id": "job-1", "status": "cancelled"}]
        cancel_came = os.path.join(self.root, "cancel_came")
        initialized = {"protocolVersion": 1, "agentCapabilities": {}, "authMethods": []}
        self.agent_command = self.agent_from({"methods": {
            "initialize": [[{"sleep": 8}, {"result": initialized}]],
            "session/prompt": [{"wait_cancel": 1}, {"write_file": {"path": cancel_came, "text": "x"}},
                               {"no_reply": True}]}}, "agent.json")
        self.queue_job()
        run = self.run_once(timeout=90)
        ended = time.time()
        self.assertEqual(run.status, 0, run)
        self.assertIn("agent ignored session/cancel, killing it", run.stdout)
        self.assertGreaterEqual(ended - os.path.getmtime(cancel_came), 19.5)
        self.assertEqual(self.calls("finish_job"), [])

    def test_finish_job_is_retried_until_the_job_is_gone(self):
        self.fake.script([api_failure("finish_job", 500), api_failure("finish_job", 400, "P0002")])
        self.queue_job()
        run = self.run_once()
        self.assertEqual(run.status, 0, run)
        times = self.times("finish_job")
        self.assertEqual(len(times), 2)
        self.assertGreaterEqual(times[1] - times[0], 1.9)
        self.assertIn("finish_job failed: rpc finish_job: 500 Internal Server Error: refused job=job-1 attempt=1",
                      run.stdout)
        self.assertIn("job is no longer active (cancelled?) job=job-1", run.stdout)


class Claims(RunCase):
    def test_failed_claim_backs_off_and_empty_claims_poll(self):
        self.fake.script([api_failure("claim_next_job", 500, message="db down"),
                          rpc_route("claim_next_job", json_body=None),
                          rpc_route("claim_next_job", json_body=JOB)])
        run = self.run_once()
        self.assertEqual(run.status, 0, run)
        times = self.times("claim_next_job")
        self.assertEqual(len(times), 3, run)
        # The poll interval of 1 s doubled after the failure; the empty
        # claim brought it back to 1 s.
        self.assertGreaterEqual(times[1] - times[0], 1.9)
        self.assertLess(times[1] - times[0], 3.5)
        self.assertGreaterEqual(times[2] - times[1], 0.9)
        self.assertLess(times[2] - times[1], 2.5)
        self.assertIn("WARN korvane_worker::worker: claim failed: rpc claim_next_job: 500 Internal Server Error: db down",
                      run.stdout)

    def test_undecodable_job_is_a_failed_claim(self):
        self.fake.script([rpc_route("claim_next_job", json_body={"id": "job-1"}),
                          rpc_route("claim_next_job", json_body=JOB)])
        run = self.run_once()
        self.assertEqual(run.status, 0, run)
        self.assertIn("claim failed: decode rpc claim_next_job: missing field `title`", run.stdout)
        self.assertEqual(len(self.calls("finish_job")), 1)

    def test_start_up_failures(self):
        cases = [
            ("null reply", rpc_route("register_worker", json_body=None)),
            ("id null", rpc_route("register_worker", json_body={"id": None, "name": "x"})),
        ]
        for what, route in cases:
            with self.subTest(what):
                self.fake.state.requests.clear()
                self.fake.script(route)
                run = self.run_once()
                self.assertEqual(run.status, 1, run)
                self.assertIn("Error: register_worker returned nothing", run.stderr)
                self.assertEqual([c[0] for c in self.calls()], ["register_worker"])

    def test_work_dir_that_cannot_be_made(self):
        blocker = self.write(os.path.join(self.root, "file"), "not a directory")
        run = self.run_once(extra_env={"KORVANE_WORK_DIR": os.path.join(blocker, "jobs")})
        self.assertEqual(run.status, 1, run)
        self.assertIn("Error: create work dir " + os.path.join(blocker, "jobs"), run.stderr)
        self.assertEqual(self.fake.requests(), [])


def subscribed(kind, label):
    """An agent that reports this subscription to the usage probe."""
    return {"methods": {
        "session/new": [
            {"notify": {"method": "_auth/status_update",
                        "params": {"authStatus": {"kind": kind, "label": label}}}},
            {"reply": {"sessionId": "s-1"}},
            {"update": {"sessionUpdate": "available_commands_update", "availableCommands": [{"name": "usage"}]}},
        ],
        "session/prompt": [{"result": {"stopReason": "end_turn"}}],
    }}


class EngineStatus(RunCase):
    def engines(self, **kinds):
        env = {"KORVANE_ENGINES": ",".join(kinds), "KORVANE_ENGINE_STATUS_INTERVAL_SECS": "900"}
        for engine, (kind, label) in kinds.items():
            env["KORVANE_ENGINE_COMMAND_" + engine.upper()] = self.agent_from(subscribed(kind, label), engine + ".json")
        return env

    def test_engine_without_subscription_is_left_out_of_claims(self):
        self.queue_job()
        run = self.run_once(extra_env=self.engines(alpha=("none", "Not logged in"), beta=("pro", "Pro plan")))
        self.assertEqual(run.status, 0, run)
        calls = self.calls()
        self.assertEqual([c[0] for c in calls][:4],
                         ["register_worker", "worker_report_engine_status", "worker_report_engine_status",
                          "claim_next_job"])
        self.assertEqual(calls[0][1]["p_engines"], ["alpha", "beta"])
        self.assertEqual([c[1]["p_engine"] for c in calls[1:3]], ["alpha", "beta"])
        self.assertEqual(calls[1][1]["p_status"]["subscription"], {"kind": "none", "label": "Not logged in"})
        self.assertEqual(calls[3][1], {"p_engines": ["beta"], "p_builtin_agents": []})
        self.assertIn("INFO korvane_worker::worker: engine alpha subscription: Not logged in; ", run.stdout)
        # Each engine keeps its probe directory inside the work root.
        for engine in ("alpha", "beta"):
            self.assertTrue(os.path.isdir(os.path.join(self.work, ".engine-status", engine)))

    def test_no_engine_logged_in_takes_no_jobs(self):
        proc = self.start(extra_env=self.engines(alpha=("none", "Not logged in")))
        self.wait_for(lambda: "no engine is logged in to a subscription; not taking jobs" in self.output())
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertEqual(self.calls("claim_next_job"), [])
        self.assertEqual(self.calls()[-1], ("worker_heartbeat", {"p_status": "offline"}))

    def test_failed_probe_and_refused_publication_are_only_logged(self):
        self.fake.script(rpc_route("worker_report_engine_status", 500, {"message": "nope"}))
        env = self.engines(beta=("pro", "Pro plan"))
        env["KORVANE_ENGINES"] = "broken,beta"
        env["KORVANE_ENGINE_COMMAND_BROKEN"] = os.path.join(self.root, "no-such-agent")
        self.queue_job()
        run = self.run_once(extra_env=env)
        self.assertEqual(run.status, 0, run)
        self.assertIn("WARN korvane_worker::worker: could not read the usage of engine broken: ", run.stdout)
        self.assertIn("WARN korvane_worker::worker: could not publish the usage of engine beta: "
                      "rpc worker_report_engine_status: 500 Internal Server Error: nope", run.stdout)
        # A failed probe leaves the engine offered.
        self.assertEqual(self.calls("claim_next_job")[0][1]["p_engines"], ["broken", "beta"])


class CtrlC(RunCase):
    def test_first_ctrl_c_while_idle_stops_at_once(self):
        proc = self.start()
        self.wait_for(lambda: len(self.times("claim_next_job")) >= 2)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        # At most 3 s with no job running.
        self.assertLess(time.monotonic() - sent, 3.0)
        self.assertEqual(self.calls()[-1], ("worker_heartbeat", {"p_status": "offline"}))
        out = self.output()
        self.assertIn("INFO korvane_worker::worker: shutting down after the current job (signal again to abort it)", out)
        self.assertIn("worker stopped", out)
        times = self.times("claim_next_job")
        self.assertGreaterEqual(times[1] - times[0], 0.9)

    def test_first_ctrl_c_during_a_job_lets_it_finish(self):
        self.agent([{"sleep": 6}, chunk("All done."), {"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        proc = self.start()
        self.wait_for(lambda: self.calls("start_job"))
        started = self.times("register_worker")[0]
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=30), 0)
        calls = self.calls()
        self.assertEqual(calls[-2], ("finish_job", {"p_job_id": "job-1", "p_status": "succeeded",
                                                    "p_result_summary": "All done.", "p_error": None}))
        self.assertEqual(calls[-1], ("worker_heartbeat", {"p_status": "offline"}))
        # A heartbeat setting of 1 s means every 5 s; after the Ctrl-C it says "draining".
        beats = [c[1] for c in calls if c[0] == "worker_heartbeat"][:-1]
        self.assertEqual(beats, [{"p_status": "draining"}])
        self.assertGreaterEqual(self.times("worker_heartbeat")[0] - started, 4.9)
        self.assertEqual(len(self.calls("claim_next_job")), 1)

    def test_second_ctrl_c_aborts_the_job(self):
        self.agent([{"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}])
        self.queue_job()
        proc = self.start()
        self.wait_for(lambda: self.calls("start_job"))
        proc.send_signal(signal.SIGINT)
        self.wait_for(lambda: "shutting down after the current job" in self.output())
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(self.calls("finish_job"), [("finish_job", {
            "p_job_id": "job-1", "p_status": "failed", "p_result_summary": None, "p_error": SHUTDOWN})])
        out = self.output()
        self.assertIn("WARN korvane_worker::worker: aborting the current job", out)
        self.assertIn("WARN korvane_worker::worker: aborted by worker shutdown job=job-1", out)
        self.assertEqual(self.calls()[-1], ("worker_heartbeat", {"p_status": "offline"}))

    def test_third_ctrl_c_ends_the_process(self):
        # The agent ignores session/cancel, so the worker is still waiting for it.
        self.agent([{"sleep": 8}, {"result": {"stopReason": "end_turn"}}])
        self.queue_job()
        proc = self.start()
        self.wait_for(lambda: self.calls("start_job"))
        proc.send_signal(signal.SIGINT)
        self.wait_for(lambda: "shutting down after the current job" in self.output())
        proc.send_signal(signal.SIGINT)
        self.wait_for(lambda: "aborting the current job" in self.output())
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), -signal.SIGINT)
        self.assertEqual(self.calls("finish_job"), [])


if __name__ == "__main__":
    unittest.main()

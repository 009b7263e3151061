"""Stopping `check`, `exec` and `register` from outside: Ctrl-C, SIGTERM and
SIGHUP end each of them with an error after they closed their agents (the
whole process group) and removed what they created; a SIGKILLed worker still
takes its agent with it; and an agent inherits none of the worker's
descriptors."""

import json
import os
import shlex
import signal
import subprocess
import sys
import time
import unittest

from fixtures.fake_supabase import FakeSupabase
from support.blackbox import BIN, FIXTURES, BlackBoxCase, gone, kill_if_running, written_pids

FAKE_AGENT = os.path.join(FIXTURES, "fake_agent.py")
EMAIL, PASSWORD = "worker@example.com", "s3cret"
REGISTRATION = {"email": "w-1@workers.example.test", "password": "Pq7_x9-Lm", "name": "lathe-01"}
STOP_SIGNALS = (("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP))
# Long enough that only a stop can end the wait within a test.
HELD = {"methods": {"initialize": [{"sleep": 120}]}}


class StoppingCase(BlackBoxCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeSupabase({
            "accounts": {EMAIL: {"password": PASSWORD, "user_id": "u-1", "app_metadata": {"role": "worker"}}},
            "registration_codes": {"CODE-1": dict(REGISTRATION)},
        }).start()
        self.addCleanup(self.fake.stop)
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        self.pid_file = os.path.join(self.root, "pids")

    def agent(self, scenario):
        path = os.path.join(self.root, "agent.json")
        with open(path, "w") as f:
            json.dump(dict(scenario, pid_file=self.pid_file), f)
        return " ".join(shlex.quote(p) for p in (sys.executable, FAKE_AGENT, path))

    def env(self, agent_command):
        env = self.base_env()
        env.update({
            "SUPABASE_URL": self.fake.url,
            "SUPABASE_PUBLISHABLE_KEY": "pk-test",
            "KORVANE_WORKER_EMAIL": EMAIL,
            "KORVANE_WORKER_PASSWORD": PASSWORD,
            "KORVANE_ENGINES": "fake",
            "KORVANE_ENGINE_COMMAND_FAKE": agent_command,
            "KORVANE_FREECAD_RPC_URL": "http://127.0.0.1:9",
            "KORVANE_LOG": "off",
            "TMPDIR": self.tmp,
            "CLAUDE_CONFIG_DIR": os.path.join(self.root, "claude"),
        })
        return env

    def start(self, args, env, stdout=subprocess.PIPE, **popen):
        proc = subprocess.Popen([BIN, *args], cwd=self.cwd, env=env, stdout=stdout,
                                stderr=subprocess.PIPE, text=True, errors="replace", **popen)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.addCleanup(stop)
        return proc

    def wait_for(self, done, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.02)

    def agent_pids(self):
        """(agent, its own child) once the agent has written them."""
        self.wait_for(lambda: written_pids(self.pid_file) is not None, "the agent to start")
        pids = written_pids(self.pid_file)
        os.remove(self.pid_file)
        for pid in pids:
            self.addCleanup(kill_if_running, pid)
        return pids

    def check_dirs(self):
        return [n for n in os.listdir(self.tmp) if n.startswith("korvane-check-")]

    def assertStoppedBy(self, proc, name):
        out, err = proc.communicate(timeout=15)
        self.assertEqual(proc.returncode, 1, err)
        self.assertTrue(err.endswith("Error: interrupted by %s\n" % name), err)
        return out


class StopSignals(StoppingCase):
    def test_check_and_exec_stopped_while_the_agent_starts(self):
        commands = (("check", ["check"]), ("exec", ["exec", "--dir", self.cwd, "Model it"]))
        for command, args in commands:
            for name, sig in STOP_SIGNALS:
                with self.subTest(command=command, signal=name):
                    proc = self.start(args, self.env(self.agent(HELD)))
                    agent, grandchild = self.agent_pids()
                    if command == "check":
                        self.assertEqual(len(self.check_dirs()), 1)
                    proc.send_signal(sig)
                    self.assertStoppedBy(proc, name)
                    self.wait_for(lambda: gone(agent) and gone(grandchild), "the agent's group to end", 5)
                    self.assertEqual(self.check_dirs(), [])

    def test_register_stopped_during_its_request(self):
        # The new settings folder and its temporary file exist while the
        # request is on its way; the backend holds the reply.
        self.fake.script({"method": "POST", "path": "/functions/v1/register-worker", "delay": 3,
                          "json": REGISTRATION})
        folder = os.path.join(self.home, ".korvane-worker")
        env = self.base_env()
        env["PATH"] = self.root
        proc = self.start(["register", "CODE-1", "--supabase-url", self.fake.url, "--publishable-key", "pk-test"],
                          env)
        self.wait_for(lambda: self.fake.requests("/functions/v1/register-worker"), "the registration request")
        self.assertTrue(os.path.isdir(folder))
        proc.send_signal(signal.SIGINT)
        self.assertStoppedBy(proc, "SIGINT")
        self.assertFalse(os.path.exists(folder))
        self.assertEqual(os.listdir(self.home), [])


class WorkerDeath(StoppingCase):
    def test_sigkilled_exec_takes_its_agent_along(self):
        proc = self.start(["exec", "--dir", self.cwd, "Model it"], self.env(self.agent(HELD)))
        agent, _ = self.agent_pids()
        proc.kill()
        proc.wait(timeout=5)
        self.wait_for(lambda: gone(agent), "the agent to end with the worker", 5)


class Descriptors(StoppingCase):
    def test_agent_holds_only_its_standard_streams(self):
        # Besides its own backend connection, event loop and pipes, the worker
        # holds a descriptor it inherited without close-on-exec: none of them
        # reaches the agent.
        listing = os.path.join(self.root, "fds")
        extra_r, extra_w = os.pipe()
        self.addCleanup(os.close, extra_r)
        self.addCleanup(os.close, extra_w)
        for command, args in (("check", ["check"]), ("exec", ["exec", "--dir", self.cwd, "Model it"])):
            with self.subTest(command=command):
                proc = self.start(args, self.env(self.agent(dict(HELD, fd_dump=listing))), pass_fds=[extra_w])
                self.agent_pids()
                with open(listing) as f:
                    self.assertEqual(f.read(), "0\n1\n2\n")
                proc.send_signal(signal.SIGTERM)
                self.assertStoppedBy(proc, "SIGTERM")


if __name__ == "__main__":
    unittest.main()

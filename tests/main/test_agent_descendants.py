"""Nothing the agents of `check` and `exec` started outlives them. The fake
agent starts a plain child, a child in a session of its own and a
double-forked daemon that holds the agent's standard output: none of them is
alive 2 s after `check` (its session agent and its usage probe) or `exec`
ended, or after `exec` was killed with SIGKILL. An agent that exits while
something still holds its output ends `exec` at once with the agent's exit,
whether the holder is the agent's own daemon or a process it never started."""

import json
import os
import shlex
import sys
import time
import unittest

from main.test_stopping import FAKE_AGENT, StoppingCase
from support.blackbox import gone, kill_if_running

# How long after the end what an agent started may still run.
GONE_WITHIN = 2
ROLES = ("agent", "its child", "its child in a session of its own", "its daemon")
EXITED = "agent error -32603: agent process exited\n"


class AgentDescendants(StoppingCase):
    def setUp(self):
        super().setUp()
        self.descendants_file = os.path.join(self.root, "descendants")

    def agent_env(self, prompt_steps=None):
        scenario = {"descendants": self.descendants_file}
        if prompt_steps:
            scenario["methods"] = {"session/prompt": prompt_steps}
        path = os.path.join(self.root, "agent.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        return self.env(" ".join(shlex.quote(p) for p in (sys.executable, FAKE_AGENT, path)))

    def descendants(self, agents=1):
        """The pids of each agent and of what it started, once all of them run."""
        def written():
            if not os.path.exists(self.descendants_file):
                return False
            with open(self.descendants_file) as f:
                return f.read().count("\n") == agents
        self.wait_for(written, "the agent's descendants")
        with open(self.descendants_file) as f:
            lines = [[int(p) for p in line.split()] for line in f]
        os.remove(self.descendants_file)
        for pid in sum(lines, []):
            self.addCleanup(kill_if_running, pid)
        return lines

    def assertAllGone(self, lines):
        deadline = time.monotonic() + GONE_WITHIN
        while not all(gone(p) for pids in lines for p in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        alive = [(n, role) for n, pids in enumerate(lines) for role, pid in zip(ROLES, pids) if not gone(pid)]
        self.assertEqual(alive, [], "(agent started, what) still running %d s after the end" % GONE_WITHIN)

    def test_check_and_exec_leave_nothing_their_agents_started(self):
        # check starts the engine twice: for its session and to read its usage.
        for command, args, agents in (("check", ["check"], 2), ("exec", ["exec", "--dir", self.cwd, "Model it"], 1)):
            with self.subTest(command=command):
                proc = self.start(args, self.agent_env())
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, err)
                self.assertAllGone(self.descendants(agents))

    def test_sigkilled_exec_leaves_nothing_its_agent_started(self):
        proc = self.start(["exec", "--dir", self.cwd, "Model it"], self.agent_env([{"sleep": 60}]))
        lines = self.descendants()
        proc.kill()
        proc.wait(timeout=5)
        self.assertAllGone(lines)

    def test_agent_exit_ends_exec_whoever_holds_its_output(self):
        ready = os.path.join(self.root, "held")
        for holder in ("its daemon", "a process it did not start"):
            with self.subTest(holder=holder):
                proc = self.start(["exec", "--dir", self.cwd, "Model it"],
                                  self.agent_env([{"wait_path": ready}, {"exit": 3}]))
                lines = self.descendants()
                if holder == "a process it did not start":
                    held = os.open("/proc/%d/fd/1" % lines[0][0], os.O_WRONLY)
                    self.addCleanup(os.close, held)
                open(ready, "w").close()
                exited_at = time.monotonic()
                _, err = proc.communicate(timeout=15)
                self.assertLess(time.monotonic() - exited_at, 3)
                self.assertEqual(proc.returncode, 1, err)
                self.assertTrue(err.endswith(EXITED), err)
                self.assertAllGone(lines)
                os.remove(ready)


if __name__ == "__main__":
    unittest.main()

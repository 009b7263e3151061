"""Interop with a real, third-party ACP agent: the example agent shipped in the
npm package @agentclientprotocol/sdk 1.9.0 (dist/examples/agent.js; later
releases no longer ship it). The package is installed with npm into a cache
folder outside the repository when missing. Without node or npm this test
fails: it must never pass without having talked to the agent."""

import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import time
import unittest

from support.blackbox import BIN, BlackBoxCase

PACKAGE = "@agentclientprotocol/sdk@1.9.0"
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "korvane-test", "acp-sdk")
AGENT = os.path.join(CACHE, "node_modules", "@agentclientprotocol", "sdk", "dist", "examples", "agent.js")


def example_agent():
    """The path of the example agent, installing the package when missing."""
    for tool in ("node", "npm"):
        if not shutil.which(tool):
            raise AssertionError("%s is not installed; the real-agent interop test needs node and npm" % tool)
    os.makedirs(CACHE, exist_ok=True)
    # Two test files install on a fresh machine at the same moment; npm run
    # twice into one folder at once leaves it broken.
    with open(os.path.join(CACHE, ".install-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(AGENT):
            proc = subprocess.run(["npm", "install", "--prefix", CACHE, "--no-audit", "--no-fund", PACKAGE],
                                  capture_output=True, text=True, timeout=240)
            if proc.returncode != 0 or not os.path.exists(AGENT):
                raise AssertionError("npm install %s failed:\n%s%s" % (PACKAGE, proc.stdout, proc.stderr))
    return AGENT


class RealAgent(BlackBoxCase):
    def setUp(self):
        super().setUp()
        self.env = {"KORVANE_ENGINES": "sdk-example",
                    "KORVANE_ENGINE_COMMAND_SDK_EXAMPLE": "node " + shlex.quote(example_agent())}

    def test_turn_runs_to_end_turn_with_tool_calls_and_permission(self):
        run = self.run_bin("exec", "tidy the project", extra_env=self.env, timeout=60)
        self.assertEqual(run.status, 0, run)
        self.assertIn("\n[tool_call] Reading project files\n", run.stdout)
        self.assertIn("\n[tool_call] Modifying critical configuration file\n", run.stdout)
        self.assertIn("\n[log] Permission allow_once: Modifying critical configuration file\n", run.stdout)
        self.assertIn("\n[tool_result] Modifying critical configuration file\n", run.stdout)
        self.assertTrue(run.stdout.endswith("\n── stop reason: end_turn\n"), run.stdout)

    def test_ctrl_c_cancels_the_turn(self):
        env = self.base_env()
        env.update(self.env)
        proc = subprocess.Popen([BIN, "exec", "tidy the project"], cwd=self.cwd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # The agent's first message comes at once; its next step a second later.
        first = proc.stdout.readline() + proc.stdout.readline()
        self.assertIn("[agent_message] I'll help you with that.", first)
        time.sleep(0.2)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertTrue(out.endswith("\n── stop reason: cancelled\n"), first + out)


if __name__ == "__main__":
    unittest.main()

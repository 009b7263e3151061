"""Folders an agent leaves locked in its working directory (read-only, or
closed to everyone) go with it when the worker does not run as root: a job's
workspace, and the directory `check` runs an agent in.

Root ignores permission bits, so the worker runs here as the unprivileged
user nobody; the binary, the fake agent and every folder the worker uses are
copied or handed over to that user first."""

import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import unittest

from support.blackbox import BIN, FIXTURES
from worker.test_run import JOB, RunCase, chunk

NOBODY = 65534
LOCKED = {"read-only": 0o555, "read-only/closed-inside": 0, "closed": 0}


def open_to_others(path):
    """True when users other than the owner can run `path` (every folder on
    the way searchable, the file itself readable and executable)."""
    real = os.path.realpath(path)
    folder = os.path.dirname(real)
    while True:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return False
        if folder == os.path.dirname(folder):
            break
        folder = os.path.dirname(folder)
    mode = os.stat(real).st_mode
    return bool(mode & stat.S_IXOTH and mode & stat.S_IROTH)


def interpreter_for_others():
    for candidate in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(candidate) and open_to_others(candidate):
            return candidate
    return None


class LockedFolders(RunCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the worker as another, unprivileged user")
        self.python = interpreter_for_others()
        if self.python is None:
            self.skipTest("no Python interpreter that an unprivileged user may run")
        super().setUp()
        self.tools = os.path.join(self.root, "bin")
        os.makedirs(self.tools)
        os.symlink(self.python, os.path.join(self.tools, "python3"))
        self.binary = shutil.copy(BIN, os.path.join(self.tools, "korvane-worker"))
        self.fake_agent = shutil.copy(os.path.join(FIXTURES, "fake_agent.py"), os.path.join(self.root, "fake_agent.py"))
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)

    def locking_agent(self, methods):
        scenario = os.path.join(self.root, "locking.json")
        with open(scenario, "w") as f:
            json.dump({"methods": methods}, f)
        self.agent_command = " ".join(shlex.quote(p) for p in (self.python, self.fake_agent, scenario))

    def run_as_nobody(self, *args):
        for folder, dirs, files in os.walk(self.root):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.lchown(name, NOBODY, NOBODY)
        env = self.env({"PATH": self.tools, "TMPDIR": self.tmp})
        return subprocess.run([self.binary, *args], cwd=self.cwd, env=env, capture_output=True, text=True,
                              errors="replace", timeout=60, user=NOBODY, group=NOBODY, extra_groups=[])

    def test_the_job_workspace_goes(self):
        self.locking_agent({"session/prompt": [
            {"locked_dirs": LOCKED}, chunk("Done."), {"result": {"stopReason": "end_turn"}}]})
        self.queue_job()
        run = self.run_as_nobody("run", "--once")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(self.calls("finish_job")[0][1], {
            "p_job_id": JOB["id"], "p_status": "succeeded", "p_result_summary": "Done.", "p_error": None})
        self.assertFalse(os.path.lexists(os.path.join(self.work, JOB["id"])), run.stdout)
        self.assertIn("workspace_removed", self.event_codes())

    def test_the_check_directory_goes(self):
        # Offering "/usage" spares the usage read its wait for the command.
        offers_usage = {"update": {"sessionUpdate": "available_commands_update",
                                   "availableCommands": [{"name": "usage"}]}}
        self.locking_agent({"session/new": [{"locked_dirs": LOCKED}, {"reply": {"sessionId": "sess-1"}}, offers_usage]})
        run = self.run_as_nobody("check")
        self.assertIn("✓ engine fake opened a session", run.stdout, run)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("korvane-check-")], [], run)


if __name__ == "__main__":
    unittest.main()

"""What the engines keep of a job outside its workspace goes with the job:
`korvane-worker run` with a fake agent that leaves, during its prompt, what
Claude Code, Codex and Gemini CLI leave of a job where they leave it
(fixtures/fake_agent.py, step "leftovers"). What belongs to other sessions
and other directories, and what the engines share, stays."""

import glob
import json
import os
import unittest

from worker.test_run import RunCase

SESSION = "job-session-7"
OTHER = "other-session"


class JobLeftovers(RunCase):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        self.claude = os.path.join(self.home, ".claude")
        self.codex = os.path.join(self.home, ".codex")
        self.gemini = os.path.join(self.home, ".gemini")
        self.claude_temp = os.path.join(self.tmp, "claude-%d" % os.getuid())

    def put(self, *parts, text="x\n"):
        path = os.path.join(*parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def others(self):
        """Another session's and another directory's leftovers, and what the
        engines share between jobs."""
        mine = os.path.join(self.root, "my-project")
        with open(os.path.join(self.gemini, "projects.json"), "w") as f:
            json.dump({"projects": {mine: "my-project"}}, f)
        return [
            self.put(self.claude_temp, "-home-op-my-project", OTHER, "tasks", "b1.output"),
            self.put(self.claude, "session-env", OTHER, "hook-0.sh"),
            self.put(self.claude, "settings.json", text="{}\n"),
            self.put(self.codex, "sessions", "2026", "01", "02", "rollout-2026-01-02T03-04-05-%s.jsonl" % OTHER),
            self.put(self.codex, "state_5.sqlite"),
            self.put(self.gemini, "tmp", "my-project", ".project_root", text=mine),
            self.put(self.gemini, "history", "my-project", ".project_root", text=mine),
        ]

    def test_leftovers_of_the_job_go_whether_or_not_the_workspace_stays(self):
        for name, args in (("workspace removed", ()), ("workspace kept", ("--keep-workspaces",))):
            with self.subTest(name):
                os.makedirs(self.gemini, exist_ok=True)
                kept = self.others()
                self.agent_command = self.agent_from({"methods": {
                    "session/new": [{"result": {"sessionId": SESSION}}],
                    "session/prompt": [{"leftovers": True}, {"result": {"stopReason": "end_turn"}}],
                }}, "agent.json")
                self.queue_job()
                run = self.run_once(*args, extra_env={"TMPDIR": self.tmp})
                self.assertEqual(run.status, 0, run)
                self.assertEqual(self.calls("finish_job")[-1][1]["p_status"], "succeeded")

                workspace = os.path.realpath(os.path.join(self.work, "job-1"))
                with open(os.path.join(self.gemini, "projects.json")) as f:
                    slug = json.load(f)["projects"].get(workspace)
                self.assertIsNotNone(slug, "the agent left nothing")
                claude_name = "".join(c if c.isascii() and c.isalnum() else "-" for c in workspace)
                for path in (os.path.join(self.claude_temp, claude_name),
                             os.path.join(self.claude, "session-env", SESSION),
                             os.path.join(self.gemini, "tmp", slug),
                             os.path.join(self.gemini, "history", slug)):
                    self.assertFalse(os.path.lexists(path), path)
                self.assertEqual(glob.glob(os.path.join(self.codex, "sessions", "*", "*", "*", "*%s*" % SESSION)), [])
                for path in kept:
                    self.assertTrue(os.path.exists(path), path)
                self.assertEqual(os.path.isdir(workspace), bool(args))
                self.assertNotIn("could not remove agent files", run.stdout)


if __name__ == "__main__":
    unittest.main()

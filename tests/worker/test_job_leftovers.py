"""What the engines keep of a job outside its workspace goes with the job:
`korvane-worker run` with a fake agent that leaves, during its prompt, what
Claude Code, Codex and Gemini CLI leave of a job where they leave it
(fixtures/fake_agent.py, step "leftovers"). What belongs to other sessions
and other directories, and what the engines share, stays."""

import datetime
import glob
import json
import os
import shutil
import stat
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


def reviewer(ident, parent="$session", **more):
    return dict({"id": ident, "parent": parent}, **more)


def tomorrow():
    """The day after the worker's today, in whichever of its local time and
    UTC is later: an engine in a time zone ahead names its folder so."""
    today = max(datetime.datetime.now().date(), datetime.datetime.now(datetime.timezone.utc).date())
    return today + datetime.timedelta(days=1)


class CodexRolloutsOfTheJob(RunCase):
    """Codex's rollouts of the job's session and of every thread it started
    (its reviewer, one thread per reviewed command, and the threads those
    start) go with the job, whatever their number, depth, size and stamps;
    another session's stay, and so does any entry named like a rollout that
    is no regular file."""

    def run_job(self, rollouts):
        """A job whose agent writes `rollouts` (and another session's, with a
        reviewer of its own) during its prompt; the rollout entries left."""
        codex = os.path.join(self.home, ".codex")
        shutil.rmtree(codex, ignore_errors=True)
        self.agent_command = self.agent_from({"methods": {
            "session/new": [{"result": {"sessionId": SESSION}}],
            "session/prompt": [{"codex_rollouts": rollouts + [
                {"id": OTHER}, reviewer("other-reviewer", OTHER)]}, {"result": {"stopReason": "end_turn"}}],
        }}, "agent.json")
        self.queue_job()
        run = self.run_once()
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.calls("finish_job")[-1][1]["p_status"], "succeeded")
        left = sorted((os.path.basename(path).split("-", 6)[-1], stat.S_IFMT(os.lstat(path).st_mode))
                      for path in glob.glob(os.path.join(codex, "sessions", "*", "*", "*", "rollout-*")))
        return left, run

    def test_rollouts_of_every_thread_the_session_started_go(self):
        day = tomorrow()
        ahead = {"day": day.strftime("%Y/%m/%d"), "stamp": day.strftime("%Y-%m-%dT09-30-00")}
        # A fall-back: the session's rollout named at 01:50 summer time, its
        # reviewer's half an hour later, at 01:20 winter time.
        fall_back = {"day": "2026/11/01"}
        cases = (
            ("a reviewer for each of 300 commands", [{"id": "$session"}] + [
                reviewer("review-%d" % i) for i in range(300)]),
            ("a chain six generations deep", [{"id": "$session"}] + [
                reviewer("gen-%d" % i, "gen-%d" % (i - 1) if i > 1 else "$session") for i in range(1, 7)]),
            ("a first line over 1 MiB", [{"id": "$session"}, reviewer("long-1", pad=2 << 20),
                                         reviewer("long-2", pad=2 << 20, pad_first=True)]),
            ("across a daylight-saving fall-back", [
                dict(fall_back, id="$session", stamp="2026-11-01T01-50-00"),
                reviewer("after-fall-back", **dict(fall_back, stamp="2026-11-01T01-20-00"))]),
            ("an engine in a time zone ahead", [dict(ahead, id="$session"), reviewer("ahead-1", **ahead)]),
        )
        for name, rollouts in cases:
            with self.subTest(name):
                left, run = self.run_job(rollouts)
                self.assertEqual(left, [("other-reviewer.jsonl", stat.S_IFREG), (OTHER + ".jsonl", stat.S_IFREG)])
                self.assertNotIn("could not", run.stdout)

    def test_only_a_regular_file_named_like_the_sessions_rollout_goes(self):
        outside = os.path.join(self.root, "outside.jsonl")
        with open(outside, "w") as f:
            f.write("{}\n")
        left, run = self.run_job([
            {"id": "$session", "stamp": "2026-01-02T03-04-05", "kind": "dir"},
            {"id": "$session", "stamp": "2026-01-02T03-04-06", "kind": "link", "target": outside},
            {"id": "$session", "stamp": "2026-01-02T03-04-07", "kind": "fifo"},
            {"id": "$session", "stamp": "2026-01-02T03-04-08"},
        ])
        kinds = sorted(mode for ident, mode in left if ident == SESSION + ".jsonl")
        self.assertEqual(kinds, sorted([stat.S_IFDIR, stat.S_IFLNK, stat.S_IFIFO]), left)
        self.assertNotIn("could not", run.stdout)
        codex_day = glob.glob(os.path.join(self.home, ".codex", "sessions", "*", "*", "*",
                                           "rollout-2026-01-02T03-04-05-" + SESSION + ".jsonl"))
        self.assertEqual(len(os.listdir(codex_day[0])), 1)
        self.assertTrue(os.path.exists(outside))


if __name__ == "__main__":
    unittest.main()

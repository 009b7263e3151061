"""The real Codex engine (codex-acp 2.1.1, and 2.13.0 in the Later classes,
with its bundled codex) doing real work through the worker, its model a
scripted OpenAI Responses API on 127.0.0.1: tool calls as job events and exec
lines, what commands print in their results, replies kept apart in the
summary, the permission policy under Codex's own approval modes, and Codex's
per-session transcripts, its reviewer's too, removed after each job."""

import os
import unittest

from support.codex_engine import ENGINE, LATER_ENGINE, CodexModel, REVIEWER_ALLOWS, add_file, command, text
from support.model_api import tool_events
from worker.test_run import RunCase

ESCALATED = "echo unsandboxed > outputs/escalated.txt"
# codex-acp's INITIAL_AGENT_MODE, passed by the operator: sessions start in
# the mode that asks the client before an escalated command runs.
ASKING_MODE = {"KORVANE_AGENT_ENV": "NO_BROWSER,INITIAL_AGENT_MODE", "INITIAL_AGENT_MODE": "workspace-write"}


def job(job_id):
    return {"id": job_id, "title": "Bracket", "instructions": "Model the bracket", "status": "claimed"}


class CodexCase(RunCase):
    ENGINE = ENGINE

    def approval_title(self, cmd):
        """The title Codex gives the approval of a shell command."""
        return "Run command"

    def model(self, turns, side_text=REVIEWER_ALLOWS):
        self.codex = CodexModel(self, self.root, turns, side_text)
        return self.codex

    def codex_env(self):
        return self.codex.env(engine=self.ENGINE)

    def run_job(self, job_id, extra_env=None):
        self.fake.scenario()["tables"]["jobs"].append({"id": job_id, "status": "running"})
        self.queue_job(job(job_id))
        env = self.codex_env()
        env.update(extra_env or {})
        run = self.run_once(extra_env=env, timeout=120)
        self.assertEqual(run.status, 0, run)
        return run

    def job_events(self, job_id):
        return [e for e in self.events() if e["job_id"] == job_id]

    def finish(self, job_id):
        for _, args in self.calls("finish_job"):
            if args["p_job_id"] == job_id:
                return args
        self.fail("job %s was not finished" % job_id)

    def uploaded(self, job_id, name):
        prefix = "job-artifacts/%s/output/" % job_id
        return [p for p in self.fake.scenario()["objects"] if p.startswith(prefix) and p.endswith("-" + name)]

    def assert_no_rollout(self, session_ids):
        self.assertTrue(session_ids, "Codex opened no session with the model")
        for session_id in session_ids:
            self.assertEqual(self.codex.rollouts(session_id), [], session_id)


def permissions(events):
    return [e["message"] for e in events if (e.get("payload") or {}).get("code") == "permission"]


class Jobs(CodexCase):
    def test_allowed_job_then_refused_job_with_the_same_command(self):
        self.model([
            {"items": [text("Planning the job."), command("ls inputs")]},
            {"items": [text("Read it."), add_file("outputs/result.txt", "done")]},
            {"items": [command(ESCALATED, escalated=True)]},
            {"items": [text("All done.")]},
            # The second job asks for the same command again.
            {"items": [command(ESCALATED, escalated=True)]},
            {"items": [text("Stopped.")]},
        ])
        self.run_job("job-1", extra_env=ASKING_MODE)
        first_sessions = self.codex.session_ids()
        events = self.job_events("job-1")

        calls = list(tool_events(events).values())
        self.assertEqual([[kind for kind, _, _ in c] for c in calls], [["tool_call", "tool_result"]] * 3, events)
        (listing, _), (edit_call, edit_result), (escalated_call, _) = calls
        self.assertEqual(listing[1], "List files in 'inputs'")
        self.assertEqual(edit_call[1], "Editing files")
        self.assertEqual(edit_result[1], "Editing files")
        self.assertIn("diff: outputs/result.txt", edit_result[2].get("output", "").splitlines())
        self.assertEqual(escalated_call[2]["input"]["command"], ESCALATED)
        self.assertEqual([result[2]["status"] for _, result in calls], ["completed"] * 3)

        # The permission covered that one call: Codex keeps no standing rule.
        self.assertEqual(permissions(events), ["Permission allow_once: " + self.approval_title(ESCALATED)])
        self.assertTrue(self.uploaded("job-1", "escalated.txt"))
        self.assertFalse(os.path.exists(self.codex.rules()))
        finish = self.finish("job-1")
        self.assertEqual(finish["p_status"], "succeeded", finish)
        self.assertEqual([line for line in finish["p_result_summary"].splitlines() if line.strip()],
                         ["Planning the job.", "Read it.", "All done."])
        self.assert_no_rollout(first_sessions)
        self.assertTrue(os.path.exists(os.path.join(self.codex.codex_home, "config.toml")))

        # Under reject, in the mode Codex starts in, the same command is
        # asked for again and refused.
        self.run_job("job-2", extra_env={"KORVANE_PERMISSION_POLICY": "reject"})
        events = self.job_events("job-2")
        self.assertEqual(permissions(events), ["Permission reject_once: " + self.approval_title(ESCALATED)], events)
        self.assertEqual(self.uploaded("job-2", "escalated.txt"), [])
        # Codex's refusal ends its turn as cancelled, though no one cancelled it.
        finish = self.finish("job-2")
        self.assertEqual((finish["p_status"], finish["p_error"]),
                         ("failed", "agent stopped after a permission was refused"), finish)
        self.assert_no_rollout(sorted(set(self.codex.session_ids()) - set(first_sessions)))


class StoppedJobs(CodexCase):
    def test_cancelled_and_timed_out_jobs_leave_no_transcript(self):
        def owner_cancels(job_id, taken):
            # Once Codex waits on the model, the owner cancels.
            self.wait_for(lambda: len(self.codex.turns()) == taken + 1)
            for row in self.fake.scenario()["tables"]["jobs"]:
                if row["id"] == job_id:
                    row["status"] = "cancelled"

        cases = [
            ("owner cancels", "job-c", {}, owner_cancels),
            ("time-out", "job-t", {"KORVANE_JOB_TIMEOUT_SECS": "10"}, None),
        ]
        # Each job's model turn is held until Codex gives up on it.
        self.model([{"hold": True, "items": []} for _ in cases])
        for what, job_id, extra, act in cases:
            with self.subTest(what):
                taken = len(self.codex.turns())
                sessions = set(self.codex.session_ids())
                self.fake.scenario()["tables"]["jobs"].append({"id": job_id, "status": "running"})
                self.queue_job(job(job_id))
                env = self.codex_env()
                env.update(extra)
                proc = self.start("--once", extra_env=env)
                if act:
                    act(job_id, taken)
                proc.wait(timeout=120)
                self.assertEqual(proc.returncode, 0, self.output())
                finishes = [args for _, args in self.calls("finish_job") if args["p_job_id"] == job_id]
                if act:
                    self.assertEqual(finishes, [])
                    self.assertIn("cancelled by its owner job=" + job_id, self.output())
                else:
                    self.assertEqual([(f["p_status"], f["p_error"]) for f in finishes],
                                     [("failed", "job timed out after 10s")])
                self.assert_no_rollout(sorted(set(self.codex.session_ids()) - sessions))


class Exec(CodexCase):
    def test_reject_policy_refuses_an_escalated_command(self):
        inside = "echo sandboxed > inside.txt"
        self.model([
            {"items": [text("Checking."), command(inside)]},
            {"items": [command(ESCALATED, escalated=True)]},
            {"items": [text("Stopped.")]},
        ])
        os.makedirs(os.path.join(self.cwd, "outputs"))
        run = self.run_bin("exec", "Write the files", "--permission-policy", "reject",
                           extra_env=self.codex_env(), timeout=120)
        self.assertEqual(run.status, 0, run)
        lines = run.stdout.splitlines()
        # The sandboxed command ran unasked; the escalated one reached the
        # worker, was refused and never ran.
        self.assertTrue(os.path.exists(os.path.join(self.cwd, "inside.txt")))
        self.assertEqual(lines.count("[tool_call] " + inside), 1, run.stdout)
        self.assertEqual(lines.count("[tool_result] " + inside), 1, run.stdout)
        # One line of each kind per call, the refused one included.
        for kind in ("[tool_call] ", "[tool_result] "):
            self.assertEqual(len([line for line in lines if line.startswith(kind)]), 2, run.stdout)
        self.assertIn("[log] Permission reject_once: " + self.approval_title(ESCALATED), lines)
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "outputs", "escalated.txt")))


class ReviewedCommands(CodexCase):
    def test_job_shows_what_a_reviewed_command_printed_and_takes_its_reviewer_along(self):
        # Under allow, in the mode Codex starts in, its own reviewer decides
        # on a command that asks to leave the sandbox: a thread of its own,
        # with a rollout that names the session as its parent.
        prints = command("printf 'visible-output\\n'", escalated=True)
        self.model([
            {"items": [prints]},
            {"items": [text("Printed.")]},
            {"items": [prints]},
            {"items": [text("Printed.")]},
        ])
        # The operator's own session before the job, with its reviewer.
        run = self.run_bin("exec", "Print it", extra_env=self.codex_env(), timeout=120)
        self.assertEqual(run.status, 0, run)
        (operator,) = self.codex.session_ids()
        before = self.codex.threads()
        self.assertCountEqual(before.values(), [None, operator], before)

        self.run_job("job-1")
        (session,) = set(self.codex.session_ids()) - {operator}
        self.assertTrue(self.codex.reviews(session))
        results = [e for e in self.job_events("job-1") if e["kind"] == "tool_result"
                   and "printf" in e["message"]]
        self.assertEqual([(e["payload"]["status"], e["payload"].get("output")) for e in results],
                         [("completed", "visible-output\n")], self.job_events("job-1"))
        # The job's rollout and its reviewer's are gone; the operator's stay.
        self.assertEqual(self.codex.threads(), before)


class Later:
    """The cases that tell the later codex-acp apart. A stopped job's
    rollout goes by its name alike in both, and takes long: it runs once."""

    ENGINE = LATER_ENGINE

    def approval_title(self, cmd):
        # It names the approval after the command.
        return cmd


class LaterJobs(Later, Jobs):
    pass


class LaterExec(Later, Exec):
    pass


class LaterReviewedCommands(Later, ReviewedCommands):
    pass


if __name__ == "__main__":
    unittest.main()

"""A job whose model fails is a failed job. Codex (codex-acp 2.1.1 and
2.13.0) ends a turn whose model requests failed (HTTP 500, 429, no key) with
the stop reason end_turn and its error as the reply, after a status that
says the turn failed: the job fails with that reply. Then the same rules with
the scripted fake agent, also for `exec`, and a turn that the agent cancels
by itself after the worker refused it a permission. The other preset
engines, which fail the prompt themselves: test_model_failures_others.py."""

import unittest

from support import model_failures as mf
from support.model_failures import NO_KEY, TURN_FAILED
from worker.test_run import RunCase, chunk

REFUSED = "agent stopped after a permission was refused"

# What Codex replies when its model requests failed.
HIGH_DEMAND = "We\u2019re currently experiencing high demand, which may cause temporary errors."
RETRIES_SPENT = "exceeded retry limit, last status: 429 Too Many Requests"
MISSING_KEY = "Missing environment variable: `OPENAI_API_KEY`."


class CodexModelFailures(mf.ModelFailureCase):
    pass


mf.add_cases(CodexModelFailures, [
    (name + "_" + failure_name, mf.codex(version, failure), None, TURN_FAILED + reply, failure != NO_KEY)
    for name, version in (("codex_2_1_1", "codex-acp@2.1.1"), ("codex_2_13_0", "codex-acp@2.13.0"))
    for failure_name, failure, reply in (("500", 500, HIGH_DEMAND), ("429", 429, RETRIES_SPENT),
                                         ("no_key", NO_KEY, MISSING_KEY))
])


SYSTEM_ERROR = {"update": {"sessionUpdate": "session_info_update",
                           "_meta": {"codex": {"threadStatus": {"type": "systemError"}}}}}
IDLE = {"update": {"sessionUpdate": "session_info_update", "_meta": {"codex": {"threadStatus": {"type": "idle"}}}}}
PERMISSION = {"request": {"method": "session/request_permission", "params": {
    "sessionId": "s", "toolCall": {"toolCallId": "t1", "title": "Run command"},
    "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"},
                {"optionId": "no", "name": "No", "kind": "reject_once"}]}}}
PARTIAL = {"write_file": {"path": "outputs/partial.txt", "text": "half\n"}}


def stop(reason):
    return {"result": {"stopReason": reason}}


class FakeAgentTurns(RunCase):
    def test_how_a_turn_ends(self):
        # steps, policy, (status, summary, error) of the finish
        cases = [
            ("engine reports a failed turn", [SYSTEM_ERROR, chunk("Quota exceeded."), PARTIAL, stop("end_turn")],
             "allow", ("failed", "Quota exceeded.", TURN_FAILED + "Quota exceeded.")),
            ("failed turn without a reply", [SYSTEM_ERROR, stop("end_turn")], "allow",
             ("failed", None, "the agent's turn failed")),
            ("failed turn with another stop reason", [SYSTEM_ERROR, chunk("Broke."), stop("max_tokens")], "allow",
             ("failed", "Broke.", TURN_FAILED + "Broke.")),
            ("a turn that went well", [chunk("Done."), IDLE, stop("end_turn")], "allow",
             ("succeeded", "Done.", None)),
            ("cancelled after a refusal", [PERMISSION, chunk("Stopping."), PARTIAL, stop("cancelled")], "reject",
             ("failed", "Stopping.", REFUSED)),
            ("refused, then the turn ended", [PERMISSION, chunk("Did without."), stop("end_turn")], "reject",
             ("succeeded", "Did without.", None)),
            ("cancelled after an allowed call", [PERMISSION, stop("cancelled")], "allow",
             ("failed", None, "agent stopped early: cancelled")),
            ("refused, then another early stop", [PERMISSION, stop("max_tokens")], "reject",
             ("failed", None, "agent stopped early: max_tokens")),
        ]
        for i, (what, steps, policy, want) in enumerate(cases):
            with self.subTest(what):
                job_id = "job-%d" % i
                self.fake.scenario()["tables"]["jobs"].append({"id": job_id, "status": "running"})
                self.agent(steps)
                self.queue_job({"id": job_id, "title": "Bracket", "instructions": "Model it", "status": "claimed"})
                run = self.run_once(extra_env={"KORVANE_PERMISSION_POLICY": policy})
                self.assertEqual(run.status, 0, run)
                (finish,) = [args for _, args in self.calls("finish_job") if args["p_job_id"] == job_id]
                self.assertEqual((finish["p_status"], finish["p_result_summary"], finish["p_error"]), want, finish)
                if PARTIAL in steps:
                    # The outputs are uploaded as with any other failed turn.
                    prefix = "job-artifacts/%s/output/" % job_id
                    objects = self.fake.scenario()["objects"]
                    self.assertTrue([p for p in objects if p.startswith(prefix) and p.endswith("-partial.txt")], objects)

    def test_exec_fails_on_a_failed_turn(self):
        self.agent([SYSTEM_ERROR, chunk("Quota exceeded."), stop("end_turn")])
        run = self.run_bin("exec", "Model it", extra_env={"KORVANE_ENGINES": "fake",
                                                          "KORVANE_ENGINE_COMMAND_FAKE": self.agent_command})
        self.assertEqual(run.status, 1, run)
        self.assertIn("\n[agent_message] Quota exceeded.\n", run.stdout)
        self.assertIn("── stop reason: end_turn", run.stdout)
        self.assertTrue(run.stderr.startswith("Error: " + TURN_FAILED + "Quota exceeded.\n"), run.stderr)


if __name__ == "__main__":
    unittest.main()

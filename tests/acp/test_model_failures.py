"""A job whose model fails is a failed job. Codex (codex-acp 2.1.1 and
2.13.0) ends a turn whose model requests failed (HTTP 500, 429, no key) with
the stop reason end_turn and its error as the reply, after a status that
says the turn failed: the job fails with that reply, and after a long job
with that reply alone. A model call that fails once is tried again within
the turn, which then goes well. Then the same rules with the scripted fake
agent, also for `exec`: a thread that works again after a failure, a
failure of another session and one sent after the turn's reply decide
nothing; and a turn that the agent cancels by itself after the worker
refused it a permission. The other preset engines, which fail the prompt
themselves: test_model_failures_others.py."""

import json
import os
import unittest

from support.codex_engine import LATER_ENGINE, ENGINE as CODEX_ENGINE, CodexModel, command, text
from support.gemini_opencode import EngineCase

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


# The most characters of what the engine said that a failed turn's error carries.
FAILURE_TEXT_LIMIT = 2000
# A reply longer than a job's summary holds.
LONG_REPLY = "L" * 56000


class CodexTurns(EngineCase):
    """Real Codex whose model fails after a long reply, or fails once; a
    test for each version (add_codex_turns)."""

    ENGINE = "codex"

    def codex(self, version, turns, retries, folder):
        self.api = CodexModel(self, os.path.join(self.root, folder), turns, retries=retries)
        env = self.api.env(engine=version)
        self.engine_env = lambda: env
        return env

    def check_long_reply_then_the_model_failing(self, version):
        # The first answer: a long reply and a command; the next one fails.
        turns = [{"items": [text(LONG_REPLY), command("true")]}, {"error": 500}]
        self.codex(version, turns, 0, "run")
        run = self.run_job("Say hello", timeout=180)
        self.assertEqual(run.status, 0, run)
        finish = self.finish()
        self.assertEqual(finish["p_status"], "failed")
        self.assertEqual(finish["p_error"], TURN_FAILED + HIGH_DEMAND)
        # The summary keeps the job's replies, as far as it holds them.
        self.assertEqual(finish["p_result_summary"], LONG_REPLY[:50000] + "\u2026")

        self.codex(version, turns, 0, "exec")
        run = self.run_bin("exec", "Say hello", env=self.env(), timeout=180)
        self.assertEqual(run.status, 1, run)
        # The reply is printed in full, in parts, then the sentence.
        self.assertEqual(run.stdout.count("L"), len(LONG_REPLY))
        self.assertIn("\n[agent_message] " + HIGH_DEMAND + "\n", run.stdout)
        self.assertTrue(run.stderr.startswith("Error: " + TURN_FAILED + HIGH_DEMAND + "\n"), run.stderr[:500])

    def check_a_model_call_that_fails_once(self, version):
        # Codex tries the failed call again within the turn, saying nothing
        # of it over ACP (no failed status), and the turn goes on.
        turns = [{"items": [text("Start."), command("true")]}, {"error": 500, "once": True},
                 {"items": [text("Recovered.")]}]
        self.codex(version, turns, 1, "run")
        run = self.run_job("Say hello", timeout=180)
        self.assertEqual(run.status, 0, run)
        finish = self.finish()
        self.assertEqual((finish["p_status"], finish["p_error"], finish["p_result_summary"]),
                         ("succeeded", None, "Start.\nRecovered."))
        self.assertEqual(self.api.turns_taken(), [0, 1, 2])


for _name, _version in (("codex_2_1_1", CODEX_ENGINE), ("codex_2_13_0", LATER_ENGINE)):
    for _check in ("long_reply_then_the_model_failing", "a_model_call_that_fails_once"):
        setattr(CodexTurns, "test_%s_%s" % (_check, _name),
                lambda self, c=_check, v=_version: getattr(self, "check_" + c)(v))


SYSTEM_ERROR = {"update": {"sessionUpdate": "session_info_update",
                           "_meta": {"codex": {"threadStatus": {"type": "systemError"}}}}}
IDLE = {"update": {"sessionUpdate": "session_info_update", "_meta": {"codex": {"threadStatus": {"type": "idle"}}}}}
ACTIVE = {"update": {"sessionUpdate": "session_info_update",
                     "_meta": {"codex": {"threadStatus": {"type": "active", "activeFlags": []}}}}}
# A failure under a session that is not the job's.
OTHER_SESSIONS_ERROR = {"notify": {"method": "session/update",
                                   "params": {"sessionId": "sess-other", "update": SYSTEM_ERROR["update"]}}}
# The reply to session/prompt, then a failure and a reply chunk, in one write:
# the worker reads them together, and only the reply's order tells them apart.
AFTER_THE_REPLY = [
    {"raw_latin1": "\n".join(json.dumps(m, separators=(",", ":")) for m in (
        {"jsonrpc": "2.0", "id": 0, "result": {"stopReason": "end_turn"}},
        {"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "sess-1", "update": SYSTEM_ERROR["update"]}},
        {"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "sess-1", "update": {
            "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Too late."}}}},
    )).replace('"id":0', '"id":{id}', 1)},
    {"no_reply": True},
]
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
            # The error says why; the summary keeps the job's replies.
            ("a long reply, then the failure", [chunk(LONG_REPLY), SYSTEM_ERROR, chunk("Quota exceeded."), stop("end_turn")],
             "allow", ("failed", LONG_REPLY[:50000] + "\u2026", TURN_FAILED + "Quota exceeded.")),
            ("a long reason", [SYSTEM_ERROR, chunk("x" * 10000), stop("end_turn")], "allow",
             ("failed", "x" * 10000, TURN_FAILED + "x" * FAILURE_TEXT_LIMIT + "\u2026")),
            ("a thread that works again", [ACTIVE, SYSTEM_ERROR, chunk("Retrying. "), ACTIVE, chunk("Done."), IDLE,
                                           stop("end_turn")], "allow", ("succeeded", "Retrying. Done.", None)),
            ("another session's failure", [ACTIVE, OTHER_SESSIONS_ERROR, chunk("Done."), IDLE, stop("end_turn")], "allow",
             ("succeeded", "Done.", None)),
            ("a failure after the turn's reply", [chunk("Done.")] + AFTER_THE_REPLY, "allow", ("succeeded", "Done.", None)),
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

    def test_exec_decides_a_turn_as_a_job_does(self):
        # steps, exit status, the start of standard error
        failed = "Error: " + TURN_FAILED + "Quota exceeded.\n"
        cases = [
            ("a failed turn", [SYSTEM_ERROR, chunk("Quota exceeded."), stop("end_turn")], 1, failed),
            ("a long reply, then the failure", [chunk(LONG_REPLY), SYSTEM_ERROR, chunk("Quota exceeded."),
                                                stop("end_turn")], 1, failed),
            ("a thread that works again", [SYSTEM_ERROR, chunk("Retrying."), ACTIVE, chunk("Done."), IDLE,
                                           stop("end_turn")], 0, ""),
            ("another session's failure", [OTHER_SESSIONS_ERROR, chunk("Done."), stop("end_turn")], 0, ""),
            ("a failure after the turn's reply", [chunk("Done.")] + AFTER_THE_REPLY, 0, ""),
        ]
        for what, steps, status, error in cases:
            with self.subTest(what):
                self.agent(steps)
                run = self.run_bin("exec", "Model it", extra_env={"KORVANE_ENGINES": "fake",
                                                                  "KORVANE_ENGINE_COMMAND_FAKE": self.agent_command})
                self.assertEqual(run.status, status, run)
                self.assertIn("── stop reason: end_turn", run.stdout)
                self.assertTrue(run.stderr.startswith(error), run.stderr[:500])
                if status:
                    self.assertIn("\n[agent_message] Quota exceeded.\n", run.stdout)
                else:
                    self.assertNotIn("Too late.", run.stdout)

if __name__ == "__main__":
    unittest.main()

"""Under the reject policy the session is put in a mode that asks the worker
before a tool runs, whatever mode the agent starts in; an engine that offers
no such mode is named, once a job and in `check`, as one where the policy
cannot hold."""

import json
import unittest

from main.test_exec import ExecCase, chunk
from worker.test_run import JOB, RunCase

NO_ASKING = ('engine fake offers no session mode that asks before a tool runs; '
             'the permission policy "reject" cannot hold there')


def mode_option(current, values):
    return {"id": "mode", "name": "Mode", "category": "mode", "type": "select", "currentValue": current,
            "options": [{"value": v, "name": v} for v in values]}


def session_reply(config_options=None, modes=None):
    result = {"sessionId": "sess-1"}
    if config_options is not None:
        result["configOptions"] = config_options
    if modes is not None:
        result["modes"] = modes
    return {"result": result}


CLAUDE_AUTO = session_reply([mode_option("auto", ["default", "acceptEdits", "plan", "auto"])])
CODEX_AGENT = session_reply([{"id": "model", "category": "model", "currentValue": "m", "options": [{"value": "m"}]},
                             mode_option("agent", ["read-only", "workspace-write", "agent", "agent-full-access"])])
GEMINI_AUTO_EDIT = session_reply(modes={"currentModeId": "autoEdit", "availableModes": [
    {"id": "default", "name": "Default"}, {"id": "autoEdit", "name": "Auto Edit"}, {"id": "yolo", "name": "YOLO"}]})
ALREADY_ASKING = session_reply([mode_option("default", ["default", "auto"])])
OPENCODE_AGENTS = session_reply([mode_option("build", ["build", "plan"])],
                                {"currentModeId": "build", "availableModes": [{"id": "build"}, {"id": "plan"}]})


class ExecModes(ExecCase):
    def test_mode_requests_before_the_prompt(self):
        cases = [
            # (name, session/new reply, policy, the request expected between session/new and the prompt)
            ("claude starts in auto", CLAUDE_AUTO, "reject",
             {"method": "session/set_config_option",
              "params": {"configId": "mode", "sessionId": "sess-1", "value": "default"}}),
            ("codex starts with its own reviewer", CODEX_AGENT, "reject",
             {"method": "session/set_config_option",
              "params": {"configId": "mode", "sessionId": "sess-1", "value": "workspace-write"}}),
            ("a session that lists its modes only", GEMINI_AUTO_EDIT, "reject",
             {"method": "session/set_mode", "params": {"modeId": "default", "sessionId": "sess-1"}}),
            ("already in a mode that asks", ALREADY_ASKING, "reject", None),
            ("allow leaves the mode", CLAUDE_AUTO, "allow", None),
        ]
        for name, reply, policy, expected in cases:
            with self.subTest(name):
                self.record = "%s/%s.jsonl" % (self.root, name.replace(" ", "-"))
                run = self.exec({"methods": {"session/new": [reply], "session/set_config_option": [{"result": {}}],
                                             "session/set_mode": [{"result": {}}],
                                             "session/prompt": [chunk("ok"), {"result": {"stopReason": "end_turn"}}]}},
                                "--permission-policy", policy)
                self.assertEqual(run.status, 0, run)
                got = [json.loads(line) for line in self.received()]
                methods = [m.get("method") for m in got]
                between = got[methods.index("session/new") + 1:methods.index("session/prompt")]
                self.assertEqual([{"method": m["method"], "params": m["params"]} for m in between],
                                 [expected] if expected else [])
                self.assertNotIn("cannot hold", run.stdout + run.stderr)

    def test_a_refused_mode_change_ends_exec(self):
        run = self.exec({"methods": {"session/new": [CLAUDE_AUTO], "session/set_config_option": [
            {"error": {"code": -32602, "message": "Mode default is not available"}}]}},
            "--permission-policy", "reject")
        self.assertEqual(run.status, 1, run)
        self.assertIn("set the session mode default for the reject policy", run.stderr)
        self.assertNotIn("session/prompt", "".join(self.received()))


class JobAndCheck(RunCase):
    def test_an_engine_without_an_asking_mode_is_named_once_a_job_and_in_check(self):
        self.agent_command = self.agent_from({"methods": {
            "session/new": [OPENCODE_AGENTS],
            "session/prompt": [chunk("Done."), {"result": {"stopReason": "end_turn"}}]}}, "agent.json")
        self.queue_job(JOB)
        run = self.run_once(extra_env={"KORVANE_PERMISSION_POLICY": "reject"})
        self.assertEqual(run.status, 0, run)
        warned = [line for line in run.stdout.splitlines() if NO_ASKING in line]
        self.assertEqual(len(warned), 1, run.stdout)
        self.assertIn(" WARN ", warned[0])

        check = self.run_bin("check", env=self.env({"KORVANE_PERMISSION_POLICY": "reject"}))
        self.assertIn("\n\u00b7 " + NO_ASKING + "\n", check.stdout)
        allowed = self.run_bin("check", env=self.env())
        self.assertNotIn("cannot hold", allowed.stdout)


if __name__ == "__main__":
    unittest.main()

"""Claude Code (claude-agent-acp) doing real work through the worker, its
model a scripted Anthropic API on 127.0.0.1: a job and `exec` with Read,
Write, Edit and Bash calls, the permission policies, `check` with and without
a key, the newest engine's notices in a job's summary, and what Claude Code
leaves per session. The engine streams each tool call as a first guess
("Preparing file…", no input) followed by updates that carry only what
changed; the owner must see each call once, as the agent finally described
it."""

import json
import os
import unittest

from support.claude_code import NEWEST, PRESET, AnthropicApi, claude_env, session_leftovers
from support.model_api import tool_events
from worker.test_run import RunCase


def read(path):
    return {"name": "Read", "input": {"file_path": path}}


def write(path, content):
    return {"name": "Write", "input": {"file_path": path, "content": content}}


def edit(path, old, new):
    return {"name": "Edit", "input": {"file_path": path, "old_string": old, "new_string": new}}


def bash(command, description):
    return {"name": "Bash", "input": {"command": command, "description": description}}


def four_tools_turns(ws):
    """Read an input, write a result, edit it and run a shell command in
    `ws`, with replies between the calls."""
    return [
        {"text": "Planning the job.", "tool_calls": [read(os.path.join(ws, "inputs", "notes.txt"))]},
        {"text": "Read it. Writing the result.",
         "tool_calls": [write(os.path.join(ws, "outputs", "result.txt"), "width 10\n")]},
        {"tool_calls": [edit(os.path.join(ws, "outputs", "result.txt"), "width 10", "width 12")]},
        {"tool_calls": [bash("echo ran > outputs/ran.txt", "Mark the run")]},
        {"text": "All done."},
    ]


# Each call of four_tools_turns: its final title and the path of its
# location (as the workspace sees them), and what its result names.
FOUR_TOOLS = [
    ("Read inputs/notes.txt", "inputs/notes.txt", None),
    ("Write outputs/result.txt", "outputs/result.txt", "diff: outputs/result.txt"),
    ("Edit outputs/result.txt", "outputs/result.txt", "diff: outputs/result.txt"),
    ("echo ran > outputs/ran.txt", None, None),
]
REPLIES = ["Planning the job.", "Read it. Writing the result.", "All done."]
# How the newest engine's warning of auto mode's billing begins.
AUTO_MODE_WARNING = "**Warning:** We're changing auto mode"


class ClaudeCodeEngine(RunCase):
    def setUp(self):
        super().setUp()
        self.ws = os.path.join(self.work, "job-1")

    def model(self, turns):
        # A folder of its own for each: a test may run several jobs.
        folders = sum(name.startswith("model-") for name in os.listdir(self.root))
        self.api = AnthropicApi(self, os.path.join(self.root, "model-%d" % folders), turns)
        return self.api

    def claude(self, engine=PRESET, key="sk-ant-test", **extra):
        env = claude_env(self.root, self.api, engine, key)
        env.update(extra)
        return env

    def input_file(self, name, text):
        self.fake.add_input("job-1", name, text)

    def finish(self, run):
        calls = self.calls("finish_job")
        self.assertEqual(len(calls), 1, run)
        return calls[0][1]

    def tool_events(self):
        return tool_events(self.events())

    def permissions(self):
        return [e["message"] for e in self.events() if (e.get("payload") or {}).get("code") == "permission"]

    def assert_no_leftovers(self, workspace):
        self.assertEqual(session_leftovers(self.root, self.home, workspace, self.api.session_ids()), [])


class Job(ClaudeCodeEngine):
    def test_job_shows_each_call_once_as_finally_described(self):
        self.input_file("notes.txt", "drawing v1\n")
        self.model(four_tools_turns(self.ws))
        self.queue_job()
        run = self.run_once(extra_env=self.claude(), timeout=120)
        self.assertEqual(run.status, 0, run)
        finish = self.finish(run)
        self.assertEqual(finish["p_status"], "succeeded", finish)

        # What the agent finally sent for each call, paths as the workspace sees them.
        calls = self.tool_events()
        self.assertEqual(len(calls), len(FOUR_TOOLS), calls)
        hidden = self.ws + "/"
        for (title, location, names), (call_id, events) in zip(FOUR_TOOLS, calls.items()):
            with self.subTest(title):
                self.assertEqual([(kind, message) for kind, message, _ in events],
                                 [("tool_call", title), ("tool_result", title)])
                call, result = events[0][2], events[-1][2]
                self.assertEqual(result["status"], "completed")
                # Claude Code may add defaults (Edit's replace_all) to what the model sent.
                sent = json.loads(json.dumps(self.sent_tool_input(call_id)).replace(hidden, ""))
                self.assertEqual(call.get("input"), (call.get("input") or {}) | sent)
                if location:
                    self.assertEqual([place["path"] for place in call.get("locations", [])], [location])
                if names:
                    self.assertIn(names, result.get("output", "").splitlines())
                self.assertNotIn(hidden, json.dumps(events))

        with self.subTest("replies that tool calls separate stay apart in the summary"):
            self.assertEqual([line for line in finish["p_result_summary"].splitlines() if line.strip()], REPLIES)

        with self.subTest("under allow each call is allowed once, so later calls ask again"):
            self.assertEqual(self.permissions(), ["Permission allow_once: " + call[0] for call in FOUR_TOOLS[1:]])

        with self.subTest("outputs"):
            scenario = self.fake.scenario()
            uploaded = {row["name"]: scenario["objects"]["job-artifacts/" + row["storage_path"]]
                        for row in scenario["tables"]["job_artifacts"] if row["kind"] == "output"}
            self.assertEqual(uploaded, {"result.txt": b"width 12\n", "ran.txt": b"ran\n"})

        with self.subTest("Claude Code's session folders are gone"):
            self.assert_no_leftovers(self.ws)

    def test_a_notice_of_the_newest_engine_stands_on_a_line_of_its_own(self):
        # claude-agent-acp 0.101.0 names each reply by a messageId and writes
        # Claude Code's own notices into the reply without one: auto mode,
        # where its sessions start, warns once a session of its classifier's
        # billing when the model API is not the service's own, as here.
        self.input_file("notes.txt", "drawing v1\n")
        read_input = read(os.path.join(self.ws, "inputs", "notes.txt"))
        scripts = [
            ("after a reply", [{"text": "Planning the job."}], ["Planning the job.", AUTO_MODE_WARNING]),
            ("before a reply", [{"tool_calls": [read_input]}, {"text": "Read it."}], [AUTO_MODE_WARNING, "Read it."]),
        ]
        for what, turns, lines in scripts:
            with self.subTest(what):
                self.fake.state.requests.clear()
                self.model(turns)
                self.queue_job()
                run = self.run_once(extra_env=self.claude(NEWEST), timeout=120)
                self.assertEqual(run.status, 0, run)
                summary = self.finish(run)["p_result_summary"]
                self.assertEqual([AUTO_MODE_WARNING if line.startswith(AUTO_MODE_WARNING) else line
                                  for line in summary.splitlines()], lines, summary)

    def sent_tool_input(self, call_id):
        """The input of tool call `call_id` as the model API sent it."""
        for r in self.api.requests():
            for message in r["body"].get("messages", []) if r["main"] else []:
                for block in message["content"] if isinstance(message["content"], list) else []:
                    if block.get("type") == "tool_use" and block["id"] == call_id:
                        return block["input"]
        self.fail("the model API sent no tool call " + call_id)


class Exec(ClaudeCodeEngine):
    def test_exec_prints_each_call_once_as_finally_described(self):
        self.write(os.path.join(self.cwd, "inputs", "notes.txt"), "drawing v1\n")
        os.makedirs(os.path.join(self.cwd, "outputs"))
        self.model(four_tools_turns(self.cwd))
        run = self.run_bin("exec", "Do the job", env=self.env(self.claude()), timeout=120)
        self.assertEqual(run.status, 0, run)
        shown = [line for line in run.stdout.splitlines() if line.startswith(("[tool_call]", "[tool_result]"))]
        self.assertEqual(shown, [line for title, _, _ in FOUR_TOOLS
                                 for line in ("[tool_call] " + title, "[tool_result] " + title)], run.stdout)
        self.assertTrue(run.stdout.endswith("\n── stop reason: end_turn\n"), run.stdout)

    def test_reject_policy_refuses_a_shell_command_in_auto_mode(self):
        # The newest engine starts its sessions in "auto", where Claude Code
        # decides itself and never asks the worker.
        os.makedirs(os.path.join(self.cwd, "outputs"))
        self.model([{"tool_calls": [bash("echo ran > outputs/ran.txt", "Mark the run")]}, {"text": "Stopped."}])
        run = self.run_bin("exec", "Do the job", env=self.env(self.claude(NEWEST, KORVANE_PERMISSION_POLICY="reject")),
                           timeout=120)
        self.assertEqual(run.status, 0, run)
        self.assertIn("\n[log] Permission reject_once: echo ran > outputs/ran.txt\n", run.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "outputs", "ran.txt")))
        refusal = self.api.turns()[1]["body"]["messages"][-1]["content"][0]
        self.assertEqual((refusal["type"], refusal.get("is_error")), ("tool_result", True), refusal)


class JobEnds(ClaudeCodeEngine):
    def test_cancel_and_time_out_during_a_turn(self):
        def owner_cancels():
            self.fake.scenario()["tables"]["jobs"][0]["status"] = "cancelled"

        # How the job ends while the model holds its second turn (60 s), and
        # the finish_job arguments (None: none, the owner cancelled). The
        # time-out counts the engine's start and first turn, which take more
        # than 10 s on a busy host.
        endings = [
            ("owner cancel", {}, owner_cancels, None),
            ("time-out", {"KORVANE_JOB_TIMEOUT_SECS": "30"}, None, ("failed", "job timed out after 30s")),
        ]
        for what, extra, action, finish in endings:
            with self.subTest(what):
                self.fake.state.requests.clear()
                self.fake.scenario()["tables"]["jobs"][0]["status"] = "running"
                self.model([{"text": "Marking.", "tool_calls": [bash("echo ran > outputs/ran.txt", "Mark the run")]},
                            {"text": "Marked.", "hold": 60}])
                self.queue_job()
                proc = self.start("--once", extra_env=self.claude(**extra))
                self.wait_for(lambda: len(self.api.turns()) == 2, timeout=90)
                if action:
                    action()
                proc.wait(90)
                self.assertEqual(proc.returncode, 0, self.output())
                self.assertEqual([(c[1]["p_status"], c[1]["p_error"]) for c in self.calls("finish_job")],
                                 [finish] if finish else [])
                self.assert_no_leftovers(self.ws)


class Check(ClaudeCodeEngine):
    def test_check_fails_an_engine_that_is_not_logged_in(self):
        self.model([])
        for key, status in (("sk-ant-test", 0), (None, 1)):
            with self.subTest(key=key):
                run = self.run_bin("check", env=self.env(self.claude(key=key)), timeout=120)
                self.assertEqual(run.status, status, run)
                failed = [line for line in run.stdout.splitlines() if line.startswith("✗ engine claude-code:")]
                if key:
                    self.assertIn("✓ engine claude-code subscription: Anthropic API key", run.stdout)
                    self.assertEqual(failed, [])
                else:
                    self.assertEqual(len(failed), 1, run.stdout)
                    self.assertIn("not logged in", failed[0].lower())
                self.assertEqual(self.check_leftovers(), [])

    def check_leftovers(self):
        """Claude Code's folders for a check folder, and any session-env."""
        claude_tmp = os.path.join(self.root, "tmp", "claude-%d" % os.getuid())
        mangled = [name for name in os.listdir(claude_tmp) if "korvane-check" in name] \
            if os.path.isdir(claude_tmp) else []
        session_env = os.path.join(self.home, ".claude", "session-env")
        return mangled + (os.listdir(session_env) if os.path.isdir(session_env) else [])


if __name__ == "__main__":
    unittest.main()

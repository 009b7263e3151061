"""`korvane-worker exec` against the scripted fake agent (fixtures/fake_agent.py):
the exact lines on the wire, the printed progress, failures, Ctrl-C, the
agent's environment, file-request containment and the agent's end."""

import json
import os
import shlex
import signal
import subprocess
import sys
import threading
import time
import unittest

from support.blackbox import BIN, FIXTURES, BlackBoxCase, gone

FAKE = os.path.join(FIXTURES, "fake_agent.py")
INIT = ('{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":'
        '{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},'
        '"clientInfo":{"name":"korvane-worker","version":"0.3.0"},"protocolVersion":1}}')
AUTH_REQUIRED = {"error": {"code": -32000, "message": "Authentication required"}}


def chunk(text):
    return {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}


class ExecCase(BlackBoxCase):
    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.root, "received.jsonl")

    def agent_command(self, scenario, name="scenario.json"):
        scenario = dict(scenario, record=scenario.get("record", self.record))
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            json.dump(scenario, f)
        return " ".join(shlex.quote(p) for p in (sys.executable, FAKE, path))

    def exec_env(self, scenario, extra=None):
        env = {"KORVANE_ENGINE_COMMAND_FAKE": self.agent_command(scenario), "KORVANE_ENGINES": "fake"}
        env.update(extra or {})
        return env

    def exec(self, scenario, *args, extra_env=None, instructions="build the part"):
        return self.run_bin("exec", *args, instructions, extra_env=self.exec_env(scenario, extra_env))

    def received(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, "rb") as f:
            return [line.decode().rstrip("\n") for line in f]

    def received_methods(self):
        return [json.loads(line).get("method", "reply") for line in self.received()]


class WireAndOutput(ExecCase):
    def test_conversation_lines_and_printed_events(self):
        permission = {"sessionId": "sess-1", "toolCall": {"title": "Write file"},
                      "options": [{"optionId": "once", "kind": "allow_once"},
                                  {"optionId": "always", "kind": "allow_always"}]}
        run = self.exec({"methods": {"session/prompt": [
            chunk("Hi there"),
            {"update": {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Write file",
                        "kind": "edit", "status": "pending"}},
            {"request": {"method": "session/request_permission", "params": permission}},
            {"request": {"method": "fs/write_text_file", "params": {"path": "out/a.txt", "content": "solid"}}},
            {"request": {"method": "fs/read_text_file", "params": {"path": "out/a.txt"}}},
            {"update": {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "completed"}},
            # Sent just before the reply: still printed before the stop reason.
            chunk("Done."),
            {"result": {"stopReason": "end_turn"}},
        ]}})
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout,
                         "\n[agent_message] Hi there\n"
                         "\n[tool_call] Write file\n"
                         "\n[log] Permission allow_once: Write file\n"
                         "\n[tool_result] Write file\n"
                         "\n[agent_message] Done.\n"
                         "\n── stop reason: end_turn\n")
        cwd = os.path.realpath(self.cwd)
        self.assertEqual(self.received(), [
            INIT,
            '{"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":%s,"mcpServers":[]}}' % json.dumps(cwd),
            '{"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"build the part",'
            '"type":"text"}],"sessionId":"sess-1"}}',
            '{"id":1001,"jsonrpc":"2.0","result":{"outcome":{"optionId":"once","outcome":"selected"}}}',
            '{"id":1002,"jsonrpc":"2.0","result":null}',
            '{"id":1003,"jsonrpc":"2.0","result":{"content":"solid"}}',
        ])
        with open(os.path.join(self.cwd, "out", "a.txt")) as f:
            self.assertEqual(f.read(), "solid")

    def test_reply_without_updates_prints_only_the_stop_reason(self):
        for result, shown in (({}, "end_turn"), ({"stopReason": "max_tokens"}, "max_tokens")):
            with self.subTest(result=result):
                run = self.exec({"methods": {"session/prompt": [{"result": result}]}})
                self.assertEqual(run.status, 0, run)
                self.assertEqual(run.stdout, "\n── stop reason: %s\n" % shown)

    def test_dir_option_and_only_the_first_engine(self):
        work = os.path.join(self.root, "elsewhere")
        os.makedirs(work)
        os.symlink(work, os.path.join(self.root, "link"))
        other_record = os.path.join(self.root, "other.jsonl")
        env = self.exec_env({})
        env["KORVANE_ENGINE_COMMAND_OTHER"] = self.agent_command({"record": other_record}, "other.json")
        env["KORVANE_ENGINES"] = "fake,other"
        run = self.run_bin("exec", "--dir", os.path.join(self.root, "link"), "go", extra_env=env)
        self.assertEqual(run.status, 0, run)
        new = json.loads(self.received()[1])
        self.assertEqual(new["params"]["cwd"], os.path.realpath(work))
        self.assertFalse(os.path.exists(other_record))


class FileRequests(ExecCase):
    def test_requests_outside_the_directory_are_refused(self):
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        self.write(os.path.join(outside, "secret.txt"), "secret")
        os.symlink(outside, os.path.join(self.cwd, "link"))
        cases = [
            ("fs/read_text_file", "../outside/secret.txt", "path is outside the job workspace: ../outside/secret.txt"),
            ("fs/read_text_file", "../" * 40 + "x", "path escapes the workspace: " + "../" * 40 + "x"),
            ("fs/read_text_file", os.path.join(outside, "secret.txt"),
             "path is outside the job workspace: " + os.path.join(outside, "secret.txt")),
            ("fs/read_text_file", "link/secret.txt", "path resolves outside the job workspace: link/secret.txt"),
            ("fs/write_text_file", "link/new.txt", "path resolves outside the job workspace: link/new.txt"),
            ("fs/write_text_file", "../outside/new.txt", "path is outside the job workspace: ../outside/new.txt"),
        ]
        steps = [{"request": {"method": m, "params": {"path": p, "content": "x"}}} for m, p, _ in cases]
        run = self.exec({"methods": {"session/prompt": steps + [{"result": {}}]}})
        self.assertEqual(run.status, 0, run)
        replies = [json.loads(line) for line in self.received()[3:]]
        self.assertEqual(len(replies), len(cases))
        for (method, path, text), reply in zip(cases, replies):
            with self.subTest(path=path):
                self.assertEqual(reply["error"], {"code": -32602, "message": text})
        self.assertEqual(sorted(os.listdir(outside)), ["secret.txt"])


class Failures(ExecCase):
    def test_authenticate_fallback_opens_the_session(self):
        run = self.exec({"methods": {
            "initialize": [{"result": {"protocolVersion": 1, "authMethods": [{"id": "oauth"}]}}],
            "session/new": [[AUTH_REQUIRED], [{"result": {"sessionId": "s-2"}}]],
        }})
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.received_methods(),
                         ["initialize", "session/new", "authenticate", "session/new", "session/prompt"])
        self.assertIn('"methodId":"oauth"', self.received()[2])
        self.assertIn('"sessionId":"s-2"', self.received()[4])

    def test_not_logged_in_shows_the_chain_and_the_stderr_tail(self):
        run = self.exec({"stderr": ["starting", "no credentials found"],
                         "methods": {"session/new": [AUTH_REQUIRED]}})
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr,
                         "── engine stderr (last lines)\nstarting\nno credentials found\n"
                         "Error: the agent is not logged in on this host; sign in once with the agent's own CLI\n"
                         "\nCaused by:\n"
                         "    0: ACP session/new\n"
                         "    1: agent error -32000: Authentication required\n")
        self.assertEqual(self.received_methods(), ["initialize", "session/new"])

    def test_prompt_failing_after_output(self):
        run = self.exec({"methods": {"session/prompt": [
            {"update": {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Sketch", "status": "pending"}},
            chunk("streamed but never shown"),
            {"stderr": "fatal: model overloaded"},
            {"error": {"code": -32603, "message": "internal"}},
        ]}})
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stdout, "\n[tool_call] Sketch\n")
        self.assertTrue(run.stderr.startswith("── engine stderr (last lines)\nfatal: model overloaded\nError: "), run)
        self.assertIn("ACP session/prompt", run.stderr)
        self.assertIn("agent error -32603: internal", run.stderr)

    def test_agent_exit_during_the_prompt(self):
        run = self.exec({"methods": {"session/prompt": [{"exit": 4}]}})
        self.assertEqual(run.status, 1, run)
        self.assertIn("agent error -32603: agent process exited", run.stderr)
        self.assertNotIn("engine stderr", run.stderr)  # the agent wrote none

    def test_directory_and_start_failures(self):
        missing = os.path.join(self.root, "missing")
        run = self.exec({}, "--dir", missing)
        self.assertEqual(run.status, 1, run)
        self.assertTrue(run.stderr.startswith("Error: %s does not exist\n\nCaused by:\n    " % missing), run)
        self.assertFalse(os.path.exists(self.record))

        a_file = self.write(os.path.join(self.root, "plain.txt"), "")
        run = self.exec({}, "--dir", a_file)
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stderr, "Error: failed to start the agent process\n\nCaused by:\n    Not a directory\n")

        run = self.run_bin("exec", "x", extra_env={"KORVANE_ENGINES": "nothing",
                                                   "KORVANE_ENGINE_COMMAND_NOTHING": "korvane-no-such-agent --acp"})
        self.assertEqual(run.status, 1, run)
        self.assertIn("cannot start agent `korvane-no-such-agent --acp`: No such file or directory", run.stdout)
        self.assertTrue(run.stderr.startswith("Error: failed to start the agent process"), run)


class Environment(ExecCase):
    def test_settings_and_credentials_never_reach_the_agent(self):
        dump = os.path.join(self.root, "env.json")
        run = self.exec({"env_dump": dump}, extra_env={
            "KORVANE_WORKER_PASSWORD": "hunter2",
            "KORVANE_AGENT_ENV": " MY_TOOL_HOME , ,SUPABASE_URL,KORVANE_WORKER_PASSWORD,",
            "PELMO_WORKER_PASSWORD": "old",
            "SUPABASE_URL": "https://example.invalid",
            "SUPABASE_PUBLISHABLE_KEY": "key",
            "FREECAD_MCP_TOKEN": "token",
            "MY_TOOL_HOME": "/opt/tool",
            "UNLISTED": "1",
            "CLAUDE_CONFIG_DIR": "/claude",
        })
        self.assertEqual(run.status, 0, run)
        with open(dump) as f:
            env = json.load(f)
        leaked = [k for k in env if k.startswith(("KORVANE_", "PELMO_", "SUPABASE_"))]
        self.assertEqual(leaked, [])
        self.assertNotIn("FREECAD_MCP_TOKEN", env)
        self.assertNotIn("UNLISTED", env)
        self.assertEqual(env.get("MY_TOOL_HOME"), "/opt/tool")
        self.assertEqual(env.get("CLAUDE_CONFIG_DIR"), "/claude")
        self.assertEqual(env.get("HOME"), self.home)
        self.assertIn("PATH", env)


class Interrupts(ExecCase):
    def start(self, scenario):
        env = self.base_env()
        env.update(self.exec_env(scenario))
        # A session of its own, so the test can signal the worker's whole
        # group the way a terminal's Ctrl-C does.
        proc = subprocess.Popen([BIN, "exec", "work"], cwd=self.cwd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def wait_for(self, done, what):
        deadline = time.monotonic() + 60
        while not done():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.02)

    def test_ctrl_c_sends_cancel_and_keeps_waiting(self):
        proc = self.start({"methods": {"session/prompt": [
            chunk("working"), {"wait_cancel": 3}, {"result": {"stopReason": "cancelled"}}]}})
        self.wait_for(lambda: "session/prompt" in self.received_methods(), "the prompt")
        for n in range(1, 4):
            os.killpg(proc.pid, signal.SIGINT)
            self.wait_for(lambda: self.received_methods().count("session/cancel") >= n, "cancel %d" % n)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, "\n[agent_message] working\n\n── stop reason: cancelled\n")
        cancel = '{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1"}}'
        self.assertEqual(self.received()[3:], [cancel] * 3)

    def test_events_are_shown_while_the_agent_pauses(self):
        # A burst of updates, then the agent waits for Ctrl-C: everything of
        # the burst is on the screen before anything else happens.
        tool = {"update": {"sessionUpdate": "tool_call", "toolCallId": "t%d", "title": "Read part %d.dxf"}}
        burst = []
        for i in range(200):
            burst += [chunk("step %d" % i), json.loads(json.dumps(tool) % (i, i))]
        proc = self.start({"methods": {"session/prompt": burst + [
            {"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}]}})
        seen = []
        reader = threading.Thread(target=lambda: seen.extend(iter(proc.stdout.readline, "")), daemon=True)
        reader.start()
        self.wait_for(lambda: "[tool_call] Read part 199.dxf\n" in seen, "the last event of the burst")
        self.assertIsNone(proc.poll())
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(10)
        reader.join(10)
        self.assertEqual(proc.returncode, 0, proc.stderr.read())
        expected = "".join("\n[agent_message] step %d\n\n[tool_call] Read part %d.dxf\n" % (i, i)
                           for i in range(200))
        self.assertEqual("".join(seen), expected + "\n── stop reason: cancelled\n")

    def test_no_agent_process_is_left_behind(self):
        pid_file = os.path.join(self.root, "pids")
        for ignore_eof in (False, True):
            with self.subTest(ignore_eof=ignore_eof):
                run = self.exec({"pid_file": pid_file, "ignore_eof": ignore_eof, "ignore_sigint": True})
                self.assertEqual(run.status, 0, run)
                with open(pid_file) as f:
                    agent, grandchild = (int(p) for p in f.read().split())
                self.assertTrue(gone(agent), "agent still running")
                self.assertTrue(gone(grandchild), "grandchild still running")


if __name__ == "__main__":
    unittest.main()

"""Tool calls of real engines as a job's owner reads them in job_events:
each call shown once, with its own details, whatever the agent does with its
other calls meanwhile and however the job ends. OpenCode runs two calls of
one turn side by side and details the second only after the first has
ended; Codex and Claude Code are stopped by the job time-out while a shell
command of theirs still runs, and neither ends that call itself."""

import json
import os
import shlex
import sys
import unittest

from support.blackbox import FIXTURES
from support.claude_code import AnthropicApi, claude_env, session_leftovers
from support.codex_engine import CodexModel, REVIEWER_ALLOWS, text
from support.gemini_opencode import opencode_config
from support.model_api import ModelApi, tool_events
from support.real_engines import engine_program
from worker.test_run import RunCase

AGENT_TAP = os.path.join(FIXTURES, "agent_tap.py")
# The result the worker gives a call that was still running when the job
# timed out.
TIMED_OUT_CALL = "Did not finish: the job timed out."


def job(job_id):
    return {"id": job_id, "title": "Bracket", "instructions": "Model the bracket", "status": "claimed"}


class EngineJobs(RunCase):
    def run_job(self, job_id, engine_env):
        """Runs one job on the engine that `engine_env` sets up; returns the
        worker process, started."""
        self.fake.scenario()["tables"]["jobs"].append({"id": job_id, "status": "running"})
        self.queue_job(job(job_id))
        return self.start("--once", extra_env=engine_env)

    def job_events(self, job_id):
        return [e for e in self.events() if e["job_id"] == job_id]

    def finish(self, job_id):
        finishes = [args for _, args in self.calls("finish_job") if args["p_job_id"] == job_id]
        self.assertEqual(len(finishes), 1, self.output())
        return finishes[0]


def tool_notices(record):
    """(toolCallId, sessionUpdate, status) of each tool call notice in a tap
    record, in the order the agent sent them."""
    out = []
    with open(record, encoding="utf-8") as f:
        for line in f:
            update = (json.loads(line).get("params") or {}).get("update") or {}
            if update.get("sessionUpdate") in ("tool_call", "tool_call_update"):
                out.append((update.get("toolCallId"), update["sessionUpdate"], update.get("status")))
    return out


class OverlappingCalls(EngineJobs):
    def test_each_call_keeps_its_details_when_another_ends_first(self):
        ws = os.path.join(self.work, "job-1")
        notices = os.path.join(self.root, "notices.jsonl")
        # Set once the agent has told the worker that the write ended: only
        # then does the model finish the read's input.
        write_ended = os.path.join(self.root, "write-ended")
        write = {"filePath": os.path.join(ws, "outputs", "result.txt"), "content": "hello\n"}
        read = {"filePath": os.path.join(ws, "inputs", "notes.txt")}
        api = ModelApi(self, "fake_openai_chat_api.py", [
            {"text": "Both at once.", "calls": [
                {"name": "write", "args": write},
                {"name": "read", "args": read, "wait_path": write_ended},
            ]},
            {"text": "Done."},
        ])
        tmp = os.path.join(self.root, "tmp")
        os.makedirs(tmp)
        program = engine_program("opencode-ai@1.19.5")
        env = {
            "TMPDIR": tmp,
            "OPENCODE_CONFIG": self.write(os.path.join(self.root, "opencode.json"),
                                          json.dumps(opencode_config(api.url))),
            # Nothing may leave the machine (see the OpenCode engine's tests).
            "OPENCODE_DISABLE_MODELS_FETCH": "1",
            "OPENCODE_DISABLE_AUTOUPDATE": "1",
            "npm_config_registry": "http://127.0.0.1:9/",
            "KORVANE_ENGINES": "opencode",
            "KORVANE_ENGINE_COMMAND_OPENCODE": " ".join(shlex.quote(p) for p in (
                sys.executable, AGENT_TAP, notices, program, "acp")),
        }
        self.fake.add_input("job-1", "notes.txt", "drawing v1\n")
        proc = self.run_job("job-1", env)
        self.wait_for(lambda: os.path.exists(notices) and
                      any(status == "completed" for _, _, status in tool_notices(notices)), timeout=180)
        self.write(write_ended, "")
        proc.wait(timeout=120)
        self.assertEqual(proc.returncode, 0, self.output())
        self.assertEqual(self.finish("job-1")["p_status"], "succeeded", self.output())

        # What OpenCode sent: the read was announced with no input before the
        # write ended, and detailed after.
        sent = tool_notices(notices)
        order = [(kind, status) for _, kind, status in sent]
        write_id, read_id = dict.fromkeys(call_id for call_id, _, _ in sent)
        read_announced = sent.index((read_id, "tool_call", "pending"))
        write_ended_at = sent.index((write_id, "tool_call_update", "completed"))
        read_detailed = sent.index((read_id, "tool_call_update", "in_progress"))
        self.assertLess(read_announced, write_ended_at, order)
        self.assertLess(write_ended_at, read_detailed, order)

        calls = tool_events(self.job_events("job-1"))
        self.assertEqual(sorted(calls), sorted([write_id, read_id]), calls)
        # Each call: its title while it runs and as it ends, its input and
        # locations as the workspace sees them, its result's output.
        expected = {
            write_id: ("write", "outputs/result.txt", {"filePath": "outputs/result.txt", "content": "hello\n"},
                       "Wrote file successfully."),
            read_id: ("read", "inputs/notes.txt", {"filePath": "inputs/notes.txt"}, "drawing v1"),
        }
        for call_id, (title, path, call_input, output) in expected.items():
            with self.subTest(title):
                events = calls[call_id]
                self.assertEqual([(kind, message) for kind, message, _ in events],
                                 [("tool_call", title), ("tool_result", path)], events)
                call, result = events[0][2], events[1][2]
                self.assertEqual(call.get("input"), call_input, call)
                self.assertEqual(call.get("locations"), [{"path": path}], call)
                self.assertEqual((result["status"], result.get("output")), ("completed", output), result)


def codex_sleeper(case, root):
    """Codex running a command far longer than the job may take; asked to
    wait for it longer than the job's time-out, so that it does not hand the
    model the command's output early and end its turn."""
    codex = CodexModel(case, root, [{"items": [text("Waiting for it."), {"call": "exec_command", "arguments": {
        "cmd": "sleep 300 && echo done > outputs/x.txt", "yield_time_ms": 30000}}]}], REVIEWER_ALLOWS)
    # Codex's transcript of the session.
    return codex.env(), lambda ws: [path for session in codex.session_ids() for path in codex.rollouts(session)]


def claude_sleeper(case, root):
    """Claude Code's Bash tool running a command past the job's time-out."""
    api = AnthropicApi(case, os.path.join(root, "model-api"), [
        {"text": "Waiting for it.", "tool_calls": [
            {"name": "Bash", "input": {"command": "sleep 30; echo done", "description": "Wait"}}]}])
    return claude_env(root, api), lambda ws: session_leftovers(root, case.home, ws, api.session_ids())


class OpenCallsAtTheEnd(EngineJobs):
    def test_a_call_still_running_at_the_time_out_is_ended_for_the_owner(self):
        # engine, its set-up, the command's title, the job time-out.
        engines = [
            ("codex", codex_sleeper, "sleep 300 && echo done > outputs/x.txt", 10),
            ("claude-code", claude_sleeper, "sleep 30; echo done", 20),
        ]
        for engine, sleeper, title, timeout in engines:
            with self.subTest(engine):
                job_id = "job-" + engine
                root = os.path.join(self.root, engine)
                env, leftovers = sleeper(self, root)
                env["KORVANE_JOB_TIMEOUT_SECS"] = str(timeout)
                proc = self.run_job(job_id, env)
                proc.wait(timeout=120)
                self.assertEqual(proc.returncode, 0, self.output())
                finish = self.finish(job_id)
                self.assertEqual((finish["p_status"], finish["p_error"]),
                                 ("failed", "job timed out after %ds" % timeout), finish)

                events = self.job_events(job_id)
                calls = list(tool_events(events).items())
                self.assertEqual(len(calls), 1, events)
                call_id, call_events = calls[0]
                self.assertEqual([(kind, message) for kind, message, _ in call_events],
                                 [("tool_call", title), ("tool_result", title)], events)
                self.assertEqual(call_events[1][2],
                                 {"tool_call_id": call_id, "status": "failed", "output": TIMED_OUT_CALL})
                # Written before the job's last row.
                self.assertEqual(events[-1]["payload"].get("code"), "workspace_removed", events)
                self.assertEqual(leftovers(os.path.join(self.work, job_id)), [])


if __name__ == "__main__":
    unittest.main()

"""File requests of an agent whose path holds a NUL character, through
`korvane-worker exec` and the scripted fake agent: the system calls would
take such a path only up to the NUL, so each is refused with an error reply
and nothing in the workspace is read, written or created."""

import json
import os
import shlex
import sys
import unittest

from support.blackbox import FIXTURES, BlackBoxCase

FAKE = os.path.join(FIXTURES, "fake_agent.py")
FIRST_REQUEST_ID = 1001  # the fake agent numbers its own requests from here


def request(method, path, **more):
    return {"request": {"method": method, "params": dict({"sessionId": "sess-1", "path": path}, **more)}}


class PathsHoldingANul(BlackBoxCase):
    def test_reads_and_writes_are_refused_and_the_workspace_is_left_as_it_was(self):
        notes = self.write(os.path.join(self.cwd, "notes.txt"), "my notes\n")
        drawing = self.write(os.path.join(self.cwd, "inputs", "plan.dxf"), "0\nSECTION\n")
        record = os.path.join(self.root, "record.jsonl")
        scenario = os.path.join(self.root, "scenario.json")
        asked = [
            ("fs/write_text_file", "notes.txt\0.bak", {"content": "overwritten"}),
            ("fs/write_text_file", "inputs/plan.dxf\0", {"content": "overwritten"}),
            ("fs/write_text_file", "sub\0dir/new.txt", {"content": "new"}),
            ("fs/read_text_file", "notes.txt\0.bak", {}),
        ]
        with open(scenario, "w") as f:
            json.dump({"record": record, "methods": {"session/prompt": [
                request(method, path, **more) for method, path, more in asked] + [
                {"reply": {"stopReason": "end_turn"}}]}}, f)
        run = self.run_bin("exec", "go", extra_env={
            "KORVANE_ENGINE_COMMAND_FAKE": " ".join(shlex.quote(p) for p in (sys.executable, FAKE, scenario)),
            "KORVANE_ENGINES": "fake"})
        self.assertEqual(run.status, 0, run)

        replies = {}
        with open(record) as f:
            for line in f:
                msg = json.loads(line)
                if "method" not in msg and "id" in msg:
                    replies[msg["id"]] = msg
        for n, (method, path, _) in enumerate(asked):
            with self.subTest(method=method, path=path):
                self.assertEqual(replies.get(FIRST_REQUEST_ID + n), {
                    "error": {"code": -32602,
                              "message": "path holds a NUL character: " + path.replace("\0", "\\0")},
                    "id": FIRST_REQUEST_ID + n, "jsonrpc": "2.0"})
        with open(notes) as f:
            self.assertEqual(f.read(), "my notes\n")
        with open(drawing) as f:
            self.assertEqual(f.read(), "0\nSECTION\n")
        left = sorted(os.path.relpath(os.path.join(d, n), self.cwd)
                      for d, dirs, files in os.walk(self.cwd) for n in dirs + files)
        self.assertEqual(left, ["inputs", "inputs/plan.dxf", "notes.txt"])


if __name__ == "__main__":
    unittest.main()

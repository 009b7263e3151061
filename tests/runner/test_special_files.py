"""FIFOs, sockets and folders an agent leaves or asks for: a job whose agent
leaves them in outputs/ still finishes and uploads its regular files only, and
file requests on them are answered at once with an error instead of waiting
for a writer that never comes."""

import json
import os
import shlex
import sys
import unittest

from support.blackbox import FIXTURES, BlackBoxCase
from worker.test_run import RunCase, chunk

# A worker stuck on a FIFO never ends by itself; this bounds the wait.
RUN_TIMEOUT = 30


def write(path, content):
    return {"request": {"method": "fs/write_text_file", "params": {"path": path, "content": content}}}


def read(path):
    return {"request": {"method": "fs/read_text_file", "params": {"path": path}}}


class SpecialOutputs(RunCase):
    def test_job_with_a_fifo_and_a_socket_in_outputs_uploads_its_regular_files(self):
        self.agent([
            write("outputs/model.txt", "solid"),
            write("outputs/sub/notes.md", "# notes"),
            {"mkfifo": "outputs/pipe"},
            {"mkfifo": "outputs/sub/part.step"},
            {"unix_socket": "outputs/sock"},
            chunk("Done."),
            {"result": {"stopReason": "end_turn"}},
        ])
        self.queue_job()
        run = self.run_once(timeout=RUN_TIMEOUT)
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.calls("finish_job")[0][1], {
            "p_job_id": "job-1", "p_status": "succeeded", "p_result_summary": "Done.", "p_error": None})
        rows = self.fake.scenario()["tables"]["job_artifacts"]
        self.assertEqual([r["name"] for r in rows], ["model.txt", "sub/notes.md"])
        uploads = [r["path"] for r in self.fake.requests() if r["path"].startswith("/storage/")]
        self.assertEqual(len(uploads), 2, uploads)
        for shown, kind in (("outputs/pipe", "FIFO"), ("outputs/sock", "socket"), ("outputs/sub/part.step", "FIFO")):
            self.assertIn(f"WARN korvane_worker::runner: skipping {shown}: not a regular file ({kind}) job=job-1",
                          run.stdout)
        self.assertIn("outputs_uploaded", self.event_codes())


class SpecialFileRequests(BlackBoxCase):
    def test_reads_of_a_folder_fifo_or_socket_are_refused_at_once(self):
        record = os.path.join(self.root, "received.jsonl")
        os.makedirs(os.path.join(self.cwd, "folder"))
        self.write(os.path.join(self.cwd, "real.txt"), "real")
        steps = [
            {"mkfifo": "pipe"},
            {"unix_socket": "sock"},
            read("folder"),
            read("pipe"),
            read("sock"),
            write("pipe", "x"),
            read("real.txt"),
            {"result": {"stopReason": "end_turn"}},
        ]
        scenario = os.path.join(self.root, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"record": record, "methods": {"session/prompt": steps}}, f)
        command = " ".join(shlex.quote(p) for p in (sys.executable, os.path.join(FIXTURES, "fake_agent.py"), scenario))
        run = self.run_bin("exec", "go", timeout=RUN_TIMEOUT,
                           extra_env={"KORVANE_ENGINES": "fake", "KORVANE_ENGINE_COMMAND_FAKE": command})
        self.assertEqual(run.status, 0, run)
        with open(record, "rb") as f:
            replies = [json.loads(line) for line in f][3:]
        root = os.path.realpath(self.cwd)
        expected = [
            {"code": -32603, "message": root + "/folder: Is a directory"},
            {"code": -32603, "message": root + "/pipe: not a regular file"},
            {"code": -32603, "message": root + "/sock: not a regular file"},
            {"code": -32603, "message": root + "/pipe: not a regular file"},
        ]
        self.assertEqual([r.get("error") for r in replies[:4]], expected)
        self.assertEqual(replies[4]["result"], {"content": "real"})


if __name__ == "__main__":
    unittest.main()

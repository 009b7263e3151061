"""Gemini CLI (the npm package, `gemini --acp`) doing real work through the
worker, its model a scripted Gemini API on 127.0.0.1 (fake_gemini_api.py).
Its HOME, TMPDIR and ~/.gemini lie in the test's folder; every folder it
works in is new to it, so none is trusted."""

import json
import os
import re
import unittest

from support.gemini_opencode import JOB_ID, EngineCase
from support.model_api import ModelApi
from support.real_engines import engine_program

# An API key, offline and without prompts of its own; folder trust stays on
# as it is by default.
SETTINGS = {
    "security": {"auth": {"selectedType": "gemini-api-key"}},
    "privacy": {"usageStatisticsEnabled": False},
    "telemetry": {"enabled": False},
    "general": {"disableAutoUpdate": True, "disableUpdateNag": True},
}

# Gemini CLI reads a file before it writes it, and takes the worker's answer
# that a file does not exist for a failure: it creates no new file through the
# worker. So the edits below change a file the folder already holds.
EDIT = [
    {"text": "Planning the job.",
     "calls": [{"name": "write_file", "args": {"file_path": "inputs/notes.txt", "content": "revised\n"}}]},
    {"text": "Wrote it."},
]


class GeminiCli(EngineCase):
    ENGINE = "gemini-cli"

    def setUp(self):
        super().setUp()
        self.write(os.path.join(self.home, ".gemini", "settings.json"), json.dumps(SETTINGS))
        self.program = engine_program("gemini-cli@0.72.0")

    def start_api(self, turns):
        self.api = ModelApi(self, "fake_gemini_api.py", turns)

    def engine_env(self):
        return {"GEMINI_API_KEY": "test-key", "GOOGLE_GEMINI_BASE_URL": self.api.url,
                "KORVANE_ENGINE_COMMAND_GEMINI_CLI": self.program + " --acp"}

    def gemini_tmp(self):
        folder = os.path.join(self.home, ".gemini", "tmp")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_exec_edit_in_a_new_folder_is_allowed_once(self):
        self.start_api(EDIT)
        self.write(os.path.join(self.cwd, "inputs", "notes.txt"), "draft\n")
        run = self.run_bin("exec", "revise the notes", env=self.env(), timeout=120)
        self.assertEqual(run.status, 0, run)
        title = "Writing to inputs/notes.txt"
        self.assertEqual(run.stdout.count("\n[tool_call] "), 1, run.stdout)
        self.assertIn("\n[tool_call] %s\n" % title, run.stdout)
        self.assertIn("\n[log] Permission allow_once: %s\n" % title, run.stdout)
        self.assertEqual(run.stdout.count("\n[tool_result] "), 1, run.stdout)
        self.assertIn("\n[tool_result] %s\n" % title, run.stdout)
        # "Allow for this session" is refused in a folder that is not
        # trusted, and the file would stay as it was.
        self.assertNotIn("untrusted folder", run.stdout)
        with open(os.path.join(self.cwd, "inputs", "notes.txt")) as f:
            self.assertEqual(f.read(), "revised\n")
        self.assertEqual(self.api.turns_taken(), [0, 1])

    def test_job_shows_the_edit_and_leaves_no_project_folder(self):
        self.start_api(EDIT)
        # A folder of another project already holds the job's name, so
        # Gemini CLI files the job under a name of its own ("job-1-1").
        other = os.path.join(self.home, ".gemini", "tmp", JOB_ID)
        self.write(os.path.join(other, ".project_root"), "/elsewhere/" + JOB_ID)
        self.write(os.path.join(other, "chats", "kept.jsonl"), "{}\n")
        run = self.run_job("Revise inputs/notes.txt", inputs={"notes.txt": "draft\n"})
        self.assertEqual(run.status, 0, run)
        finish = self.finish()
        self.assertEqual(finish["p_status"], "succeeded", finish)
        self.assertRegex(finish["p_result_summary"], re.compile(r"^Planning the job\.\n+Wrote it\.$"))

        title = "Writing to inputs/notes.txt"
        call, result = self.assert_one_call_and_result(title)
        self.assertEqual(call["locations"], [{"path": "inputs/notes.txt"}], call)
        self.assertIn("diff: inputs/notes.txt", result["output"], result)
        self.assertNotIn(self.work, json.dumps(self.events()))
        self.assertIn("Permission allow_once: " + title, self.log_messages())

        # The job's own project folder is gone; the other project's stays,
        # and so do the settings.
        self.assertEqual(self.gemini_tmp(), [JOB_ID])
        self.assertTrue(os.path.exists(os.path.join(other, "chats", "kept.jsonl")))
        self.assertTrue(os.path.exists(os.path.join(self.home, ".gemini", "settings.json")))

    def test_check_leaves_no_project_folder(self):
        self.start_api([])
        run = self.run_bin("check", env=self.env({"KORVANE_FREECAD_RPC_URL": "http://127.0.0.1:9"}), timeout=120)
        self.assertEqual(run.status, 0, run)
        self.assertIn("✓ engine gemini-cli opened a session (it is logged in)", run.stdout.splitlines())
        # check opens its sessions in a temporary folder, which Gemini CLI
        # files as a project of that folder's name.
        self.assertEqual(self.gemini_tmp(), [])


if __name__ == "__main__":
    unittest.main()

"""`korvane-worker check` with the real Gemini CLI (its npm package, installed
on first use into the test cache): Gemini CLI makes a project folder for the
check directory as soon as a session opens there, under ~/.gemini/tmp and
~/.gemini/history, named by its registry ~/.gemini/projects.json. The check
removes both folders and leaves the registry, which all projects share. No
model API is needed: a session opens with any API key."""

import json
import os
import sys
import unittest

from support.blackbox import FIXTURES, BlackBoxCase
from support.real_engines import engine_program

sys.path.insert(0, FIXTURES)
from fake_supabase import FakeSupabase  # noqa: E402


class RealGeminiCheck(BlackBoxCase):
    def test_project_folders_of_the_check_directory_go(self):
        gemini = engine_program("gemini-cli@0.72.0")
        tmp = os.path.join(self.root, "tmp")
        os.makedirs(tmp)
        accounts = {"w@example.com": {"password": "pw", "user_id": "user-1", "app_metadata": {"role": "worker"}}}
        with FakeSupabase({"accounts": accounts}) as fake:
            run = self.run_bin("check", timeout=180, extra_env={
                "SUPABASE_URL": fake.url,
                "SUPABASE_PUBLISHABLE_KEY": "pk-test",
                "KORVANE_WORKER_EMAIL": "w@example.com",
                "KORVANE_WORKER_PASSWORD": "pw",
                "KORVANE_ENGINES": "gemini",
                "KORVANE_ENGINE_COMMAND_GEMINI": gemini + " --acp",
                "KORVANE_FREECAD_RPC_URL": "http://127.0.0.1:9",
                "KORVANE_LOG": "off",
                "TMPDIR": tmp,
                "GEMINI_API_KEY": "not-a-key",
                "GOOGLE_GEMINI_BASE_URL": "http://127.0.0.1:9",
            })
        self.assertIn("✓ engine gemini opened a session (it is logged in)", run.stdout, run)
        store = os.path.join(self.home, ".gemini")
        with open(os.path.join(store, "projects.json")) as f:
            projects = json.load(f)["projects"]
        checked = {path: name for path, name in projects.items()
                   if os.path.basename(path).startswith("korvane-check-")}
        self.assertEqual(len(checked), 1, projects)
        for base in ("tmp", "history"):
            for name in checked.values():
                self.assertFalse(os.path.lexists(os.path.join(store, base, name)), (base, name))


if __name__ == "__main__":
    unittest.main()

"""OpenCode (the npm package, `opencode acp`) doing real work through the
worker, its model a scripted OpenAI-compatible chat API on 127.0.0.1
(fake_openai_chat_api.py) configured as a provider in the file that
OPENCODE_CONFIG names. Its HOME, TMPDIR and XDG folders lie in the test's
folder."""

import json
import os
import re
import unittest

from support.gemini_opencode import JOB_ID, EngineCase, opencode_config
from support.model_api import ModelApi
from support.real_engines import engine_program

# The worker's warning, in its log and in check, that OpenCode cannot be
# made to ask before its tools run.
CANNOT_HOLD = ('engine opencode offers no session mode that asks before a tool runs; '
               'the permission policy "reject" cannot hold there')


def write_turns(path):
    return [
        {"text": "Planning the job.", "calls": [{"name": "write", "args": {"filePath": path, "content": "hello\n"}}]},
        {"text": "Wrote it."},
    ]


class OpenCode(EngineCase):
    ENGINE = "opencode"

    def setUp(self):
        super().setUp()
        self.program = engine_program("opencode-ai@1.19.5")

    def start_api(self, turns):
        self.api = ModelApi(self, "fake_openai_chat_api.py", turns)
        self.config = self.write(os.path.join(self.root, "opencode.json"), json.dumps(opencode_config(self.api.url)))

    def engine_env(self):
        return {
            "OPENCODE_CONFIG": self.config,
            # OpenCode fetches the models.dev catalogue and installs its
            # plugin package into each config folder; neither may leave the
            # machine (the registry address refuses at once).
            "OPENCODE_DISABLE_MODELS_FETCH": "1",
            "OPENCODE_DISABLE_AUTOUPDATE": "1",
            "npm_config_registry": "http://127.0.0.1:9/",
            "KORVANE_ENGINE_COMMAND_OPENCODE": self.program + " acp",
        }

    def test_job_names_the_written_file_inside_the_workspace(self):
        workspace = os.path.join(self.work, JOB_ID)
        self.start_api(write_turns(os.path.join(workspace, "outputs", "result.txt")))
        run = self.run_job("Write outputs/result.txt")
        self.assertEqual(run.status, 0, run)
        finish = self.finish()
        self.assertEqual(finish["p_status"], "succeeded", finish)
        self.assertRegex(finish["p_result_summary"], re.compile(r"^Planning the job\.\n+Wrote it\.$"))

        # OpenCode first names the call "write" with an empty input, sends
        # the input as the call starts running and titles the result with the
        # path relative to "/".
        call, result = self.assert_one_call_and_result("outputs/result.txt", call_title="write")
        self.assertEqual(call["input"], {"filePath": "outputs/result.txt", "content": "hello\n"}, call)
        self.assertEqual(call["locations"], [{"path": "outputs/result.txt"}], call)
        self.assertNotIn(workspace.lstrip("/"), json.dumps(self.events()))

        scenario = self.fake.scenario()
        rows = [r for r in scenario["tables"]["job_artifacts"] if r.get("kind") == "output"]
        self.assertEqual([r["name"] for r in rows], ["result.txt"], rows)
        self.assertEqual(scenario["objects"].get("job-artifacts/" + rows[0]["storage_path"]), b"hello\n")
        # OpenCode's one database is shared by every job and stays.
        self.assertTrue(os.path.exists(os.path.join(self.home, ".local", "share", "opencode", "opencode.db")))

    def test_exec_prints_each_call_once_and_its_result_under_the_final_title(self):
        self.start_api(write_turns(os.path.join(self.cwd, "outputs", "result.txt")))
        run = self.run_bin("exec", "write the file", env=self.env(), timeout=120)
        self.assertEqual(run.status, 0, run)
        calls = re.findall(r"^\[tool_call\] (.*)$", run.stdout, re.M)
        results = re.findall(r"^\[tool_result\] (.*)$", run.stdout, re.M)
        self.assertEqual(len(calls), 1, run.stdout)
        self.assertEqual(len(results), 1, run.stdout)
        # Shown as it starts running; renamed only as it ends.
        self.assertEqual(calls, ["write"], run.stdout)
        self.assertTrue(results[0].endswith("outputs/result.txt"), run.stdout)
        with open(os.path.join(self.cwd, "outputs", "result.txt")) as f:
            self.assertEqual(f.read(), "hello\n")

    def test_reject_policy_that_cannot_hold_is_told(self):
        self.start_api([{"text": "Nothing to change."}])
        reject = {"KORVANE_PERMISSION_POLICY": "reject"}
        run = self.run_job("Look only", extra_env=reject)
        self.assertEqual(run.status, 0, run)
        warnings = [line for line in run.stdout.splitlines() if CANNOT_HOLD in line]
        self.assertEqual(len(warnings), 1, run.stdout)
        self.assertIn(" WARN ", warnings[0])

        check = self.run_bin("check", env=self.env(reject | {"KORVANE_FREECAD_RPC_URL": "http://127.0.0.1:9",
                                                              "KORVANE_LOG": "off"}), timeout=120)
        self.assertIn("· " + CANNOT_HOLD, check.stdout.splitlines(), check)


if __name__ == "__main__":
    unittest.main()

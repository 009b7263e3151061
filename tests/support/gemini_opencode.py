"""What the Gemini CLI and OpenCode tests share: an engine whose HOME, TMPDIR
and config folders all lie in the test's own folder, and a job run with
`run --once` against the fake backend with its events read back."""

import json
import os

from fixtures.fake_supabase import FakeSupabase
from support.blackbox import BlackBoxCase
from support.model_api import tool_events

EMAIL = "worker@example.test"
JOB_ID = "job-1"


def opencode_config(api_url):
    """OpenCode's settings for the scripted chat API at `api_url`, its one model."""
    return {
        "$schema": "https://opencode.ai/config.json",
        "provider": {"scripted": {
            "npm": "@ai-sdk/openai-compatible", "name": "Scripted",
            "options": {"baseURL": api_url + "/v1", "apiKey": "test-key"},
            "models": {"scripted-model": {"name": "Scripted model", "tool_call": True}},
        }},
        "model": "scripted/scripted-model",
        "small_model": "scripted/scripted-model",
        "autoupdate": False,
        "share": "disabled",
    }


class EngineCase(BlackBoxCase):
    """A real engine under the worker. Subclasses set ENGINE (the worker's
    engine id) and engine_env() (the variables pointing it at self.api)."""

    ENGINE = None

    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.root, "tmp")
        self.work = os.path.join(self.root, "jobs")
        os.makedirs(self.tmp)
        self.fake = FakeSupabase(self.backend()).start()
        self.addCleanup(self.fake.stop)

    def backend(self):
        return {
            "accounts": {EMAIL: {"password": "pw", "user_id": "u-1", "app_metadata": {"role": "worker"}}},
            "tables": {"jobs": [{"id": JOB_ID, "status": "running"}], "job_artifacts": [], "job_events": []},
            "rpc": {name: {"status": 204} for name in
                    ("worker_heartbeat", "start_job", "finish_job", "worker_report_engine_status")}
            | {"register_worker": {"json": {"id": "w-1", "name": "bench"}}, "claim_next_job": {"status": 200}},
        }

    def engine_env(self):
        raise NotImplementedError

    def env(self, extra=None):
        env = self.base_env()
        env.update({
            "TMPDIR": self.tmp,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "SUPABASE_URL": self.fake.url,
            "SUPABASE_PUBLISHABLE_KEY": "pk-test",
            "KORVANE_WORKER_EMAIL": EMAIL,
            "KORVANE_WORKER_PASSWORD": "pw",
            "KORVANE_WORK_DIR": self.work,
            "KORVANE_ENGINES": self.ENGINE,
            "KORVANE_POLL_INTERVAL_SECS": "1",
            "KORVANE_HEARTBEAT_INTERVAL_SECS": "5",
            "KORVANE_ENGINE_STATUS_INTERVAL_SECS": "0",
        })
        env.update(self.engine_env())
        env.update(extra or {})
        return env

    def run_job(self, instructions, extra_env=None, inputs=None, timeout=120):
        """One job through `run --once`; `inputs` maps input file names to
        their text."""
        for name, text in (inputs or {}).items():
            self.fake.add_input(JOB_ID, name, text)
        self.fake.script({"method": "POST", "path": "/rest/v1/rpc/claim_next_job", "status": 200,
                          "json": {"id": JOB_ID, "title": "Scripted job", "instructions": instructions,
                                   "status": "claimed", "engine": self.ENGINE}})
        return self.run_bin("run", "--once", env=self.env(extra_env), timeout=timeout)

    def finish(self):
        """The arguments of the job's one finish_job call."""
        calls = [json.loads(r["body"]) for r in self.fake.requests("/rest/v1/rpc/finish_job")]
        self.assertEqual(len(calls), 1, calls)
        return calls[0]

    def events(self, kind=None):
        return [e for e in self.fake.scenario()["tables"]["job_events"] if kind is None or e["kind"] == kind]

    def tool_events(self):
        return tool_events(self.events())

    def log_messages(self):
        return [e["message"] for e in self.events("log")]

    def assert_one_call_and_result(self, title, status="completed", call_title=None):
        """The job showed exactly one tool call under `title`, as one
        tool_call and one tool_result event; returns their payloads. An agent
        that renames a call only as it ends shows it under `call_title` while
        it runs."""
        calls = {i: evs for i, evs in self.tool_events().items() if any(m == title for _, m, _ in evs)}
        self.assertEqual(len(calls), 1, self.tool_events())
        (events,) = calls.values()
        self.assertEqual([(k, m) for k, m, _ in events],
                         [("tool_call", call_title or title), ("tool_result", title)], events)
        self.assertEqual(events[1][2]["status"], status, events)
        return events[0][2], events[1][2]

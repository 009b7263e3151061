"""A preset engine running a job whose model fails: the scripted model API
answers every request with an HTTP error status and the API's own error
body, or the engine has no key for it. Each engine's setup keeps its retries
short where the engine has a setting for that. A test file holds a table of
cases, each made one test with a backend of its own by add_cases."""

import json
import os

from support.claude_code import PRESET as CLAUDE_PRESET, AnthropicApi, claude_env
from support.codex_engine import CodexModel
from support.gemini_opencode import EngineCase, opencode_config
from support.model_api import ModelApi
from support.real_engines import engine_program

NO_KEY = "no key"
TURN_FAILED = "the agent's turn failed: "

GEMINI_SETTINGS = {
    "security": {"auth": {"selectedType": "gemini-api-key"}},
    "privacy": {"usageStatisticsEnabled": False},
    "telemetry": {"enabled": False},
    "general": {"disableAutoUpdate": True, "disableUpdateNag": True},
}


def failing(status, **extra):
    """The model's turns: every request answered with `status`."""
    return [dict({"error": status}, **extra)]


# Each setup starts its engine's model API for the test `case` (as case.api)
# and returns the worker's engine id and the variables that run it.

def codex(version, failure):
    """Codex from the package `version`; `failure` a status or NO_KEY."""
    def setup(case):
        # No retries: one failed request tells as much as thirty.
        case.api = CodexModel(case, case.root, [] if failure == NO_KEY else failing(failure), retries=0)
        env = case.api.env(engine=version)
        if failure == NO_KEY:
            del env["OPENAI_API_KEY"]
        return "codex", env
    return setup


def opencode(status):
    def setup(case):
        # OpenCode waits as long as the API asks before it tries again.
        case.api = ModelApi(case, "fake_openai_chat_api.py", failing(status, error_headers={"retry-after-ms": "1"}))
        config = case.write(os.path.join(case.root, "opencode.json"), json.dumps(opencode_config(case.api.url)))
        return "opencode", {
            "OPENCODE_CONFIG": config,
            "OPENCODE_DISABLE_MODELS_FETCH": "1",
            "OPENCODE_DISABLE_AUTOUPDATE": "1",
            "npm_config_registry": "http://127.0.0.1:9/",
            "KORVANE_ENGINE_COMMAND_OPENCODE": engine_program("opencode-ai@1.19.5") + " acp",
        }
    return setup


def gemini(status, attempts=None):
    """`attempts`: Gemini CLI's general.maxAttempts (when None its own
    default, 10 tries with waits of 5 s growing to 30 s)."""
    def setup(case):
        settings = json.loads(json.dumps(GEMINI_SETTINGS))
        if attempts is not None:
            settings["general"]["maxAttempts"] = attempts
        case.write(os.path.join(case.home, ".gemini", "settings.json"), json.dumps(settings))
        case.api = ModelApi(case, "fake_gemini_api.py", failing(status))
        return "gemini-cli", {
            "GEMINI_API_KEY": "test-key", "GOOGLE_GEMINI_BASE_URL": case.api.url,
            "KORVANE_ENGINE_COMMAND_GEMINI_CLI": engine_program("gemini-cli@0.72.0") + " --acp",
        }
    return setup


def claude(status, retries=None):
    """The `claude-code` preset; `retries`: its CLAUDE_CODE_MAX_RETRIES
    (when None its own default, 10 tries with growing waits)."""
    def setup(case):
        case.api = AnthropicApi(case, os.path.join(case.root, "model-api"), failing(status))
        env = claude_env(case.root, case.api, CLAUDE_PRESET)
        if retries is not None:
            env["CLAUDE_CODE_MAX_RETRIES"] = str(retries)
        return "claude-code", env
    return setup


class ModelFailureCase(EngineCase):
    """One job under an engine whose model fails; see add_cases."""

    def check_case(self, setup, timeout, error, asks_model):
        self.ENGINE, env = setup(self)
        if timeout:
            env["KORVANE_JOB_TIMEOUT_SECS"] = str(timeout)
        self.engine_env = lambda: env
        run = self.run_job("Say hello", timeout=180)
        self.assertEqual(run.status, 0, run)
        finish = self.finish()
        self.assertEqual(finish["p_status"], "failed", finish)
        if isinstance(error, str):
            self.assertEqual(finish["p_error"], error, finish)
        else:
            self.assertRegex(finish["p_error"] or "", error)
        if isinstance(error, str) and error.startswith(TURN_FAILED):
            # The agent's reply stays the job's summary.
            self.assertEqual(finish["p_result_summary"], error[len(TURN_FAILED):], finish)
        self.assertEqual(bool(self.api.turns()), asks_model, self.api.requests())


def add_cases(cls, cases):
    """Adds a test to `cls` for each (name, setup, job time-out or None, the
    finish's error: the text itself or a pattern, whether the model is
    asked at all)."""
    for name, setup, timeout, error, asks_model in cases:
        setattr(cls, "test_" + name,
                lambda self, s=setup, t=timeout, e=error, a=asks_model: self.check_case(s, t, e, a))

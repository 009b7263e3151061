"""The Codex engine (codex-acp with its bundled codex) pointed at the scripted
OpenAI Responses API of tests/fixtures/fake_openai_responses_api.py. Codex
keeps everything of its own in CODEX_HOME, a folder of the test's; HOME and
TMPDIR are the test's too."""

import json
import os

from support.model_api import ModelApi
from support.real_engines import engine_program

ENGINE = "codex-acp@2.1.1"
# The later version the tests run as well.
LATER_ENGINE = "codex-acp@2.13.0"
# A model Codex knows, so it offers its full tool set (apply_patch among
# them) and shows no warning about unknown model metadata.
MODEL = "gpt-5.5"

# What Codex's approval reviewer (the "agent" mode's side request) answers:
# a harmless command is allowed, as a real reviewer would.
REVIEWER_ALLOWS = json.dumps({"risk_level": "low", "user_authorization": "high", "outcome": "allow",
                              "rationale": "A harmless command inside the workspace."})


class CodexModel(ModelApi):
    """The scripted OpenAI Responses API and the Codex settings that point
    at it, all in `root`."""

    def __init__(self, case, root, turns, side_text=None, retries=None):
        """`retries`: how often Codex tries a failed model request again,
        and a broken stream (its own defaults when None: 4 and 5)."""
        super().__init__(case, "fake_openai_responses_api.py", turns, os.path.join(root, "model-api"),
                         **({"side_text": side_text} if side_text is not None else {}))
        self.root = root
        self.codex_home = os.path.join(root, "codex-home")
        self.tmp = os.path.join(root, "tmp")
        os.makedirs(self.codex_home, exist_ok=True)
        os.makedirs(self.tmp, exist_ok=True)
        with open(os.path.join(self.codex_home, "config.toml"), "w") as f:
            f.write('model = "%s"\nmodel_provider = "scripted"\n\n[model_providers.scripted]\nname = "scripted"\n'
                    'base_url = "%s/v1"\nwire_api = "responses"\nenv_key = "OPENAI_API_KEY"\n' % (MODEL, self.url))
            if retries is not None:
                f.write("request_max_retries = %d\nstream_max_retries = %d\n" % (retries, retries))

    def env(self, engine_id="codex", engine=ENGINE):
        """The worker's variables that run Codex (the package `engine`) on
        this model."""
        suffix = engine_id.upper().replace("-", "_")
        return {
            "KORVANE_ENGINES": engine_id,
            "KORVANE_ENGINE_COMMAND_" + suffix: engine_program(engine),
            "KORVANE_AGENT_ENV": "NO_BROWSER",
            "CODEX_HOME": self.codex_home,
            "OPENAI_API_KEY": "sk-scripted",
            "NO_BROWSER": "1",
            "TMPDIR": self.tmp,
        }

    def session_ids(self):
        """The Codex session ids the model was asked for."""
        return sorted({r["headers"].get("session-id") for r in self.turns()} - {None})

    def rollouts(self, session_id):
        """Codex's transcript files of that session (sessions/YYYY/MM/DD/rollout-...-<id>.jsonl)."""
        found = []
        for folder, _, files in os.walk(os.path.join(self.codex_home, "sessions")):
            found += [os.path.join(folder, f) for f in files if f.startswith("rollout-") and f.endswith(session_id + ".jsonl")]
        return found

    def threads(self):
        """{thread id: the id of the thread that started it, or None} of
        every rollout Codex keeps, by its first line (session_meta)."""
        found = {}
        for folder, _, files in os.walk(os.path.join(self.codex_home, "sessions")):
            for name in files:
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    meta = json.loads(f.readline())["payload"]
                found[meta["id"]] = meta.get("parent_thread_id")
        return found

    def reviews(self, session_id):
        """The requests of Codex's reviewer of commands for that session."""
        return [r for r in self.requests() if r["headers"].get("x-openai-subagent") == "guardian"
                and r["headers"].get("session-id") == session_id]

    def rules(self):
        return os.path.join(self.codex_home, "rules", "default.rules")


def text(t):
    return {"text": t}


def command(cmd, escalated=False):
    """Codex's shell tool; an escalated command asks to run outside the sandbox."""
    arguments = {"cmd": cmd}
    if escalated:
        arguments.update(sandbox_permissions="require_escalated", justification="May I run this outside the sandbox?")
    return {"call": "exec_command", "arguments": arguments}


def add_file(path, content):
    """Codex's apply_patch tool adding one file."""
    lines = "".join("+" + line + "\n" for line in content.splitlines())
    return {"custom": "apply_patch", "input": "*** Begin Patch\n*** Add File: %s\n%s*** End Patch\n" % (path, lines)}

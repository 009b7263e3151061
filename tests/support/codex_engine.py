"""The Codex engine (codex-acp with its bundled codex) pointed at the scripted
OpenAI Responses API of tests/fixtures/fake_openai_responses_api.py. Codex
keeps everything of its own in CODEX_HOME, a folder of the test's; HOME and
TMPDIR are the test's too."""

import json
import os
import subprocess
import sys

from support.blackbox import FIXTURES, local_url
from support.real_engines import engine_program

ENGINE = "codex-acp@2.1.1"
FAKE_API = os.path.join(FIXTURES, "fake_openai_responses_api.py")
# A model Codex knows, so it offers its full tool set (apply_patch among
# them) and shows no warning about unknown model metadata.
MODEL = "gpt-5.5"

# What Codex's approval reviewer (the "agent" mode's side request) answers:
# a harmless command is allowed, as a real reviewer would.
REVIEWER_ALLOWS = json.dumps({"risk_level": "low", "user_authorization": "high", "outcome": "allow",
                              "rationale": "A harmless command inside the workspace."})


class CodexModel:
    """A running scripted model API and the Codex settings that point at it."""

    def __init__(self, case, root, turns, side_text=None):
        self.root = root
        self.codex_home = os.path.join(root, "codex-home")
        self.tmp = os.path.join(root, "tmp")
        os.makedirs(self.codex_home, exist_ok=True)
        os.makedirs(self.tmp, exist_ok=True)
        self.record = os.path.join(root, "model.jsonl")
        script = os.path.join(root, "model-script.json")
        with open(script, "w") as f:
            json.dump({"turns": turns, **({"side_text": side_text} if side_text is not None else {})}, f)
        port_file = os.path.join(root, "model.port")
        proc = subprocess.Popen([sys.executable, FAKE_API, "--script", script, "--port-file", port_file,
                                 "--record", self.record])
        case.addCleanup(proc.wait, 10)
        case.addCleanup(proc.terminate)
        self.url = local_url(case, port_file, "the scripted model API")
        with open(os.path.join(self.codex_home, "config.toml"), "w") as f:
            f.write('model = "%s"\nmodel_provider = "scripted"\n\n[model_providers.scripted]\nname = "scripted"\n'
                    'base_url = "%s/v1"\nwire_api = "responses"\nenv_key = "OPENAI_API_KEY"\n' % (MODEL, self.url))

    def env(self, engine_id="codex"):
        """The worker's variables that run Codex on this model."""
        suffix = engine_id.upper().replace("-", "_")
        return {
            "KORVANE_ENGINES": engine_id,
            "KORVANE_ENGINE_COMMAND_" + suffix: engine_program(ENGINE),
            "KORVANE_AGENT_ENV": "NO_BROWSER",
            "CODEX_HOME": self.codex_home,
            "OPENAI_API_KEY": "sk-scripted",
            "NO_BROWSER": "1",
            "TMPDIR": self.tmp,
        }

    def requests(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def turn_requests(self):
        """The requests of the main conversation, one per scripted turn taken."""
        return [r for r in self.requests() if isinstance(r.get("turn"), int)]

    def session_ids(self):
        """The Codex session ids the model was asked for."""
        return sorted({r["headers"].get("session-id") for r in self.turn_requests()} - {None})

    def rollouts(self, session_id):
        """Codex's transcript files of that session (sessions/YYYY/MM/DD/rollout-...-<id>.jsonl)."""
        found = []
        for folder, _, files in os.walk(os.path.join(self.codex_home, "sessions")):
            found += [os.path.join(folder, f) for f in files if f.startswith("rollout-") and f.endswith(session_id + ".jsonl")]
        return found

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

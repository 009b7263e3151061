"""Claude Code as a job's engine: the scripted Anthropic API it talks to, the
environment that points it there with every folder of its own inside the
test's temporary folder, and the places where it leaves things per session."""

import json
import os

from support.blackbox import tools_path
from support.model_api import ModelApi
from support.real_engines import engine_program

# The preset engine `claude-code` and the newest release, which starts its
# sessions in the mode "auto".
PRESET = "claude-agent-acp@0.85.1"
NEWEST = "claude-agent-acp@0.101.0"


class AnthropicApi(ModelApi):
    """The fake Anthropic API playing `turns`, its files in `folder`."""

    def __init__(self, case, folder, turns):
        super().__init__(case, "fake_anthropic_api.py", turns, folder)

    def session_ids(self):
        """The Claude Code session ids the main conversation ran under."""
        ids = set()
        for r in self.turns():
            ids.add(json.loads(r["body"]["metadata"]["user_id"])["session_id"])
        return ids


def claude_env(root, api, engine=PRESET, key="sk-ant-test"):
    """Settings that run engine `claude-code` as `engine` against `api`, its
    temporary files under root/tmp; without a key when `key` is None."""
    tmp = os.path.join(root, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = {
        # Claude Code runs its shell commands with bash and the usual tools.
        "PATH": tools_path() + ":/usr/bin:/bin",
        "TMPDIR": tmp,
        "ANTHROPIC_BASE_URL": api.url,
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        "KORVANE_ENGINES": "claude-code",
        "KORVANE_ENGINE_COMMAND_CLAUDE_CODE": engine_program(engine),
    }
    if key is not None:
        env["ANTHROPIC_API_KEY"] = key
    return env


def session_leftovers(root, home, workspace, session_ids):
    """What Claude Code keeps per session that exists now: its folder for the
    workspace under $TMPDIR/claude-<uid>/ (the path with every character but
    letters and digits as '-') and ~/.claude/session-env/<session id>/."""
    mangled = "".join(c if c.isascii() and c.isalnum() else "-" for c in workspace)
    places = [os.path.join(root, "tmp", "claude-%d" % os.getuid(), mangled)]
    places += [os.path.join(home, ".claude", "session-env", sid) for sid in session_ids]
    return [p for p in places if os.path.exists(p)]

"""A scripted model API of tests/fixtures (fake_anthropic_api.py,
fake_openai_responses_api.py, fake_gemini_api.py, fake_openai_chat_api.py)
as a process of its own, and what its record tells: see
tests/fixtures/scripted_model_api.py for the record and the script."""

import json
import os
import subprocess
import sys

from support.blackbox import FIXTURES, local_url


class ModelApi:
    """`fixture` serving `turns`, stopped with the test; `script` adds the
    fixture's own keys to its script (such as "side_text"). Its files lie in
    `folder`, by default the test's folder "model-api"."""

    def __init__(self, case, fixture, turns, folder=None, **script):
        folder = folder or os.path.join(case.root, "model-api")
        os.makedirs(folder, exist_ok=True)
        script_file = os.path.join(folder, "script.json")
        with open(script_file, "w") as f:
            json.dump({"turns": turns, **script}, f)
        self.record = os.path.join(folder, "requests.jsonl")
        port_file = os.path.join(folder, "port")
        proc = subprocess.Popen([sys.executable, os.path.join(FIXTURES, fixture), "--port-file", port_file,
                                 "--record", self.record, "--script", script_file], stdin=subprocess.PIPE)
        case.addCleanup(proc.wait, 10)
        # Its standard input closing stops it.
        case.addCleanup(proc.stdin.close)
        self.url = local_url(case, port_file, "the scripted model API " + fixture)

    def requests(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        # A line being written has no line end yet.
        return [json.loads(line) for line in text.split("\n")[:-1]]

    def turns(self):
        """The main conversation's requests, in the order they came, past
        the script's end too."""
        return [r for r in self.requests() if r["main"]]

    def turns_taken(self):
        """The indexes of the scripted turns taken."""
        return [r["turn"] for r in self.requests() if r["turn"] is not None]


def tool_events(events):
    """{tool call id: [(kind, message, payload), ...]} of a job's tool_call
    and tool_result event rows, in order."""
    out = {}
    for e in events:
        if e["kind"] in ("tool_call", "tool_result"):
            out.setdefault(e["payload"]["tool_call_id"], []).append((e["kind"], e["message"], e["payload"]))
    return out

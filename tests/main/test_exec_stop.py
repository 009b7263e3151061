"""SIGTERM or SIGHUP while `exec` waits on its prompt and the agent streams
updates as fast as the pipe takes them: the tasks that carry those updates
are busy at the moment of the stop, and still exec ends with the signal's
error, never by a crash, and takes the agent's whole group with it."""

import os
import random
import signal
import time
import unittest

from main.test_stopping import StoppingCase
from support.blackbox import gone

# The prompt is never answered; only the stop ends the wait.
FLOODED_PROMPT = {"methods": {"session/prompt": [{"flood": "chunk "}, {"sleep": 120}]}}
ROUNDS = 3
# Well below the agent's 3 s exit grace: a stopped exec does not wait for it.
PROMPT_EXIT = 2.5


class ExecStoppedMidPrompt(StoppingCase):
    def start_exec(self, scenario, out_path):
        # Output to a file: a pipe nobody reads would fill up and hold the
        # flood in exec's writes instead of in its tasks.
        out = open(out_path, "w")
        self.addCleanup(out.close)
        return self.start(["exec", "--dir", self.cwd, "Model it"], self.env(self.agent(scenario)), stdout=out)

    def test_stop_signal_during_a_flooded_prompt(self):
        record = os.path.join(self.root, "received")
        out_path = os.path.join(self.root, "out")

        def prompt_sent():
            with open(record, "rb") as f:
                return b'"session/prompt"' in f.read()

        for round_ in range(ROUNDS):
            for name, sig in (("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP)):
                with self.subTest(round=round_, signal=name):
                    open(record, "w").close()
                    proc = self.start_exec(dict(FLOODED_PROMPT, record=record), out_path)
                    agent, grandchild = self.agent_pids()
                    self.wait_for(prompt_sent, "the prompt")
                    # Into the flood, at a different point each time.
                    time.sleep(random.uniform(0.05, 0.3))
                    stopped_at = time.monotonic()
                    proc.send_signal(sig)
                    _, err = proc.communicate(timeout=15)
                    elapsed = time.monotonic() - stopped_at
                    self.assertNotIn("Sanitizer", err)
                    self.assertEqual(proc.returncode, 1, err[-2000:])
                    self.assertTrue(err.endswith("Error: interrupted by %s\n" % name), err[-2000:])
                    self.assertLess(elapsed, PROMPT_EXIT)
                    self.wait_for(lambda: gone(agent) and gone(grandchild), "the agent's group to end", 5)


if __name__ == "__main__":
    unittest.main()

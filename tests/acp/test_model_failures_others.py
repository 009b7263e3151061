"""A job whose model fails is a failed job, under the preset engines that
fail the prompt themselves: OpenCode 1.19.5, Gemini CLI 0.72.0 and Claude
Code (claude-agent-acp 0.85.1) end it with the API's error once their
retries are spent, or meet the job's time-out while they retry. Codex:
test_model_failures.py, which holds the same table for it."""

import re
import unittest

from support import model_failures as mf

# The job time-out for engines that retry for long. It bounds their start
# too, which a loaded machine draws out past the shortest one (10 s): Gemini
# CLI took over 20 s to open its session here under a load of 30.
TIMEOUT_SECS = 30
TIMED_OUT = "job timed out after %ds" % TIMEOUT_SECS


class OtherEnginesModelFailures(mf.ModelFailureCase):
    pass


mf.add_cases(OtherEnginesModelFailures, [
    ("opencode_500", mf.opencode(500), None,
     re.compile(r"^ACP session/prompt: .*The server had an error while processing your request\. Sorry about that!$"), True),
    ("gemini_cli_429", mf.gemini(429, attempts=1), None,
     re.compile(r"^ACP session/prompt: .*Resource has been exhausted \(e\.g\. check quota\)\.$"), True),
    ("gemini_cli_500_retrying", mf.gemini(500), TIMEOUT_SECS, TIMED_OUT, True),
    ("claude_code_500", mf.claude(500, retries=0), None, re.compile(r"^ACP session/prompt: .*API Error: 500 "), True),
    ("claude_code_429_retrying", mf.claude(429), TIMEOUT_SECS, TIMED_OUT, True),
])


if __name__ == "__main__":
    unittest.main()

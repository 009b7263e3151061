"""The preset engines as their npm packages, installed on first use into a
cache folder outside the repository and shared by every test run after it.
Each package lives in a prefix of its own, named after the package and its
version, so two versions never meet. Without node or npm, or when the
registry cannot be reached on a fresh machine, the install fails the test
that asked for it: a real-engine test never passes without its engine."""

import fcntl
import os
import shutil
import subprocess
import time

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "korvane-test", "engines")

# name -> (npm package@version, program in node_modules/.bin)
ENGINES = {
    "claude-agent-acp@0.85.1": ("@agentclientprotocol/claude-agent-acp@0.85.1", "claude-agent-acp"),
    "claude-agent-acp@0.101.0": ("@agentclientprotocol/claude-agent-acp@0.101.0", "claude-agent-acp"),
    "codex-acp@2.1.1": ("@agentclientprotocol/codex-acp@2.1.1", "codex-acp"),
    "codex-acp@2.13.0": ("@agentclientprotocol/codex-acp@2.13.0", "codex-acp"),
    "gemini-cli@0.72.0": ("@google/gemini-cli@0.72.0", "gemini"),
    "opencode-ai@1.19.5": ("opencode-ai@1.19.5", "opencode"),
}

INSTALL_TIMEOUT = 600
# A failed install is not tried again by every test file of the same run: the
# failure is kept this long and reported at once.
FAILURE_KEPT_SECS = 900


def engine_program(name):
    """The path of the engine's program, installing its package when missing."""
    package, program = ENGINES[name]
    for tool in ("node", "npm"):
        if not shutil.which(tool):
            raise AssertionError("%s is not installed; the real-engine tests need node and npm" % tool)
    prefix = os.path.join(CACHE, name.replace("/", "_"))
    path = os.path.join(prefix, "node_modules", ".bin", program)
    os.makedirs(CACHE, exist_ok=True)
    # Test files start side by side on a fresh machine; npm run twice into
    # one folder at once leaves it broken.
    with open(os.path.join(CACHE, ".install-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = os.path.join(prefix, ".installed")
        failed = prefix + ".failed"
        if not os.path.exists(done):
            try:
                if time.time() - os.path.getmtime(failed) < FAILURE_KEPT_SECS:
                    with open(failed) as f:
                        raise AssertionError(f.read())
            except FileNotFoundError:
                pass
            shutil.rmtree(prefix, ignore_errors=True)
            os.makedirs(prefix)
            proc = subprocess.run(["npm", "install", "--prefix", prefix, "--no-audit", "--no-fund", "--no-save",
                                   "--fetch-retries=1", package],
                                  capture_output=True, text=True, timeout=INSTALL_TIMEOUT)
            if proc.returncode != 0 or not os.path.exists(path):
                message = "npm install %s failed:\n%s%s" % (package, proc.stdout[-4000:], proc.stderr[-4000:])
                with open(failed, "w") as f:
                    f.write(message)
                raise AssertionError(message)
            open(done, "w").close()
            if os.path.exists(failed):
                os.remove(failed)
    return path

"""Runs the real korvane-worker binary as a child process with a controlled
environment, a temporary HOME and a temporary current directory."""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("KORVANE_BIN", "")
TESTS = os.environ.get("KORVANE_TESTS", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(TESTS, "fixtures")
FAKE_FREECAD = os.path.join(FIXTURES, "fake_freecad.py")

# Variables kept from the test runner's own environment; everything else the
# test sets explicitly.
BASE_VARS = ("LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

# The programs the binary may look up by name in a test. The runner's own PATH
# would also bring whatever the host has installed (a FreeCAD or an agent CLI
# in /usr/bin changes what the worker finds), so the base PATH holds only
# links to these. `id`: /etc/profile asks it who runs the shell, and an
# engine that runs a command in a login shell (Codex before its snapshot of
# the shell is ready, which a busy host makes likely) would otherwise show
# "id: command not found" in what the command printed.
PATH_PROGRAMS = ("bsdtar", "sh", "sleep", "node", "id")
_tools_dir = None


def tools_path():
    """A directory holding python3 (this interpreter) and PATH_PROGRAMS as
    found on the runner's PATH, made once per test process."""
    global _tools_dir
    if _tools_dir is None:
        _tools_dir = tempfile.mkdtemp(prefix="korvane-path-")
        atexit.register(shutil.rmtree, _tools_dir, True)
        os.symlink(sys.executable, os.path.join(_tools_dir, "python3"))
        for name in PATH_PROGRAMS:
            found = shutil.which(name)
            if found:
                os.symlink(found, os.path.join(_tools_dir, name))
    return _tools_dir


def gone(pid):
    """True when the process no longer runs (a zombie counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # the latter: it ended while being read
        return True


def kill_if_running(pid):
    """Ends a process a test left behind; one that ends meanwhile is fine."""
    if gone(pid):
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def written_pids(path):
    """The pids a fake agent wrote to its pid_file, once the whole line is
    there; None before."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return tuple(int(p) for p in text.split()) if text.endswith("\n") else None


def start_fake_freecad(case, root):
    """Starts the fake FreeCAD server for the test `case`, recording into
    root/freecad.jsonl; returns its URL. It stops with the test."""
    port_file = os.path.join(root, "freecad.port")
    proc = subprocess.Popen([sys.executable, FAKE_FREECAD, "--port-file", port_file,
                             "--record", os.path.join(root, "freecad.jsonl")], stdin=subprocess.PIPE)
    case.addCleanup(proc.wait, 10)
    case.addCleanup(proc.stdin.close)
    return local_url(case, port_file, "the fake FreeCAD")


def local_url(case, port_file, what):
    """The URL on 127.0.0.1 of a fake that writes its port to `port_file`
    once it listens; a loaded machine may take long to start it."""
    deadline = time.monotonic() + 60
    while not os.path.exists(port_file):
        case.assertLess(time.monotonic(), deadline, what + " did not start")
        time.sleep(0.02)
    with open(port_file) as f:
        return "http://127.0.0.1:%s" % f.read().strip()


class Run:
    def __init__(self, proc):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def __repr__(self):
        return f"<Run status={self.status} stdout={self.stdout!r} stderr={self.stderr!r}>"


class BlackBoxCase(unittest.TestCase):
    """Each test gets a fresh HOME (self.home) and working directory (self.cwd)."""

    def setUp(self):
        if not BIN:
            self.fail("KORVANE_BIN is not set; run the tests through ctest")
        self.root = tempfile.mkdtemp(prefix="korvane-test-")
        self.home = os.path.join(self.root, "home")
        self.cwd = os.path.join(self.root, "work")
        os.makedirs(self.home)
        os.makedirs(self.cwd)
        self.addCleanup(shutil.rmtree, self.root, True)

    def base_env(self, home=True):
        env = {k: os.environ[k] for k in BASE_VARS if k in os.environ}
        env["PATH"] = tools_path()
        # No FreeCAD is started unless a test asks for one.
        env["KORVANE_FREECAD_LAUNCH"] = "off"
        env["NO_COLOR"] = "1"
        if home:
            env["HOME"] = self.home
        return env

    def run_bin(self, *args, env=None, extra_env=None, cwd=None, home=True, timeout=60, input=None):
        """Runs the binary. `env` replaces the base environment entirely;
        `extra_env` adds to it (a value of None removes a variable)."""
        full = dict(self.base_env(home) if env is None else env)
        for k, v in (extra_env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        proc = subprocess.run(
            [BIN, *args],
            cwd=cwd or self.cwd,
            env=full,
            capture_output=True,
            text=True,
            errors="replace",
            timeout=timeout,
            input=input,
        )
        return Run(proc)

    def write(self, path, text, mode=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)
        return path

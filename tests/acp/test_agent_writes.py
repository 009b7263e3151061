"""Writes an agent asks for, through `korvane-worker exec` and the scripted
fake agent, in a workspace on a small file system of its own (a 1 MiB tmpfs
in a private mount namespace): a write that cannot fit is refused and leaves
the earlier file as it was, one that fits replaces the file and keeps its
mode, and neither leaves anything else behind. Needs root for the mount;
skipped without it."""

import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import unittest

from support.blackbox import BIN, FIXTURES, BlackBoxCase

FAKE = os.path.join(FIXTURES, "fake_agent.py")
RUN_LIMIT_SECS = 60
FIRST_REQUEST_ID = 1001  # the fake agent numbers its own requests from here
FS_SIZE = "1m"
FILLER_SIZE = 400 << 10  # leaves about 520 KiB once the earlier files are in
EARLIER_SIZE = 100 << 10
TOO_LARGE = 800000

# Runs in a mount namespace of its own: puts a small tmpfs on the workspace,
# copies the earlier files in (modes kept), runs the worker there and copies
# what the workspace holds afterwards out, since the tmpfs goes with the
# namespace. $1 mount, $2 cp, $3 workspace, $4 earlier files, $5 copy after,
# then the worker's command line.
IN_NAMESPACE = """
set -e
"$1" -t tmpfs -o size=%s tmpfs "$3"
"$2" -a "$4/." "$3/"
cd "$3"
cp=$2 after=$5
shift 5
set +e
"$@"
status=$?
"$cp" -a . "$after"
exit $status
""" % FS_SIZE


def write_request(path, content):
    return {"request": {"method": "fs/write_text_file",
                        "params": {"sessionId": "sess-1", "path": path, "content": content}}}


class WritesOnAFullFileSystem(BlackBoxCase):
    def setUp(self):
        super().setUp()
        self.unshare, self.mount, self.cp, self.sh = (shutil.which(p) for p in ("unshare", "mount", "cp", "sh"))
        if os.geteuid() != 0 or not all((self.unshare, self.mount, self.cp, self.sh)):
            self.skipTest("needs root, unshare and mount")
        probe = subprocess.run([self.unshare, "-m", "--propagation", "private", self.mount, "-t", "tmpfs",
                                "-o", "size=" + FS_SIZE, "tmpfs", self.cwd], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot mount a tmpfs in a mount namespace: %r" % probe.stderr)
        self.earlier = os.path.join(self.root, "earlier")
        self.after = os.path.join(self.root, "after")
        self.record = os.path.join(self.root, "record.jsonl")
        os.makedirs(self.earlier)

    def put(self, name, data, mode):
        path = os.path.join(self.earlier, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def exec_in_small_fs(self, steps):
        """Runs `exec` in the workspace on the small file system; returns the
        run, the worker's replies to the agent's requests by id, and the
        files the workspace held afterwards by name."""
        scenario = os.path.join(self.root, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"record": self.record, "methods": {"session/prompt": steps + [
                {"reply": {"stopReason": "end_turn"}}]}}, f)
        env = self.base_env()
        env.update({"KORVANE_ENGINE_COMMAND_FAKE": " ".join(shlex.quote(p) for p in (sys.executable, FAKE, scenario)),
                    "KORVANE_ENGINES": "fake"})
        proc = subprocess.run([self.unshare, "-m", "--propagation", "private", self.sh, "-c", IN_NAMESPACE, "sh",
                               self.mount, self.cp, self.cwd, self.earlier, self.after, BIN, "exec", "go"],
                              env=env, capture_output=True, text=True, errors="replace", timeout=RUN_LIMIT_SECS)
        replies = {}
        with open(self.record) as f:
            for line in f:
                msg = json.loads(line)
                if "method" not in msg and "id" in msg:
                    replies[msg["id"]] = msg
        files = {}
        for name in sorted(os.listdir(self.after)):
            path = os.path.join(self.after, name)
            with open(path, "rb") as f:
                files[name] = (f.read(), stat.S_IMODE(os.lstat(path).st_mode))
        return proc, replies, files

    def test_a_write_that_cannot_fit_leaves_the_earlier_file_and_one_that_fits_replaces_it(self):
        filler = b"f" * FILLER_SIZE
        earlier = bytes(range(32, 127)) * (EARLIER_SIZE // 95) + b"e" * (EARLIER_SIZE % 95)
        self.put("filler.bin", filler, 0o644)
        self.put("model.txt", earlier, 0o644)
        self.put("notes.txt", b"old notes\n", 0o640)
        fits = "line\n" * 2000

        proc, replies, files = self.exec_in_small_fs([
            write_request("model.txt", "x" * TOO_LARGE),
            write_request("notes.txt", fits),
        ])

        self.assertEqual(proc.returncode, 0, proc)
        workspace = os.path.realpath(self.cwd)
        self.assertEqual(replies[FIRST_REQUEST_ID], {
            "error": {"code": -32603, "message": os.path.join(workspace, "model.txt") + ": No space left on device"},
            "id": FIRST_REQUEST_ID, "jsonrpc": "2.0"})
        model, model_mode = files["model.txt"]
        self.assertEqual((len(model), model == earlier, model_mode), (len(earlier), True, 0o644),
                         "the refused write leaves the earlier file whole")
        self.assertEqual(sorted(files), ["filler.bin", "model.txt", "notes.txt"], "nothing else is left behind")
        self.assertEqual(replies[FIRST_REQUEST_ID + 1], {"id": FIRST_REQUEST_ID + 1, "jsonrpc": "2.0", "result": None})
        self.assertEqual(files["notes.txt"], (fits.encode(), 0o640))
        self.assertEqual(files["filler.bin"], (filler, 0o644))


if __name__ == "__main__":
    unittest.main()

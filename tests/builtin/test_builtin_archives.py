"""`korvane-worker run` with a built-in CAD job whose input is an archive,
against the fake backend, the fake agent and the fake FreeCAD: folders the
archive stores without permissions, an archive that expands past the file
limit while it is unpacked, and a Ctrl-C while the unpacking runs."""

import io
import os
import signal
import stat
import subprocess
import sys
import tarfile
import time
import unittest

from support.blackbox import BIN, FIXTURES, start_fake_freecad
from worker.test_run import RunCase, chunk

JOB = {"id": "job-1", "title": "Plate", "instructions": "", "builtin_agent": "kestrelyn", "status": "claimed"}
WRITE_STEP = {"request": {"method": "fs/write_text_file",
                          "params": {"sessionId": "sess-1", "path": "outputs/plate.step", "content": "ISO-10303-21;"}}}
LIMIT_TEXT = "the archive expands to more than 5000 files or 2 GiB"


def tar_bytes(entries):
    """A tar archive of (name, kind, mode, content) with kind "dir" or "file"."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, kind, mode, content in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


class BuiltinArchiveCase(RunCase):
    def setUp(self):
        super().setUp()
        self.start_freecad()
        self.mcp = os.path.join(self.root, "mcp.json")
        self.write(self.mcp, '{"mcpServers": {"FreeCAD": {"command": "freecad-mcp"}}}')
        self.agent([WRITE_STEP, chunk("Modelled."), {"result": {"stopReason": "end_turn"}}])

    def start_freecad(self):
        self.freecad_url = start_fake_freecad(self, self.root)

    def env(self, extra=None):
        env = super().env({"KORVANE_MCP_CONFIG": self.mcp, "KORVANE_FREECAD_RPC_URL": self.freecad_url,
                           "KORVANE_FREECAD_LAUNCH": "off"})
        env.update(extra or {})
        return env

    def input_archive(self, name, data):
        scenario = self.fake.scenario()
        scenario["tables"]["job_artifacts"].append({
            "job_id": "job-1", "kind": "input", "name": name, "storage_path": "job-1/input/" + name,
            "created_at": "2026-01-01T00:00:00Z"})
        scenario["objects"]["job-artifacts/job-1/input/" + name] = data

    def finish(self):
        calls = self.calls("finish_job")
        self.assertEqual(len(calls), 1, calls)
        return calls[0][1]


class FolderModes(BuiltinArchiveCase):
    ARCHIVE = tar_bytes([
        ("read-only", "dir", 0o555, b""),
        ("read-only/a.dxf", "file", 0o444, b"0\nEOF\n"),
        ("none", "dir", 0o000, b""),
        ("none/deep", "dir", 0o000, b""),
        ("none/deep/b.dxf", "file", 0o000, b"0\nEOF\n"),
    ])

    def test_folders_without_permissions_do_not_stop_the_job_or_its_removal(self):
        # The tests run as root, which no mode keeps out; so the modes left
        # on disk are checked in a kept workspace, and the removal apart.
        self.input_archive("drawings.tar", self.ARCHIVE)
        self.queue_job(JOB)
        run = self.run_once("--keep-workspaces")
        self.assertEqual(self.finish()["p_status"], "succeeded", run)
        unpacked = os.path.join(self.work, "job-1", "inputs", "drawings")
        for folder in ("", "read-only", "none", "none/deep"):
            mode = stat.S_IMODE(os.lstat(os.path.join(unpacked, folder)).st_mode)
            self.assertEqual(mode & 0o700, 0o700, "%s has mode %o" % (folder or ".", mode))

        self.fake.state.requests.clear()
        self.queue_job(dict(JOB, id="job-2"))
        tables = self.fake.scenario()["tables"]
        tables["jobs"].append({"id": "job-2", "status": "running"})
        tables["job_artifacts"][0]["job_id"] = "job-2"
        run = self.run_once()
        self.assertEqual(self.finish()["p_status"], "succeeded", run)
        self.assertFalse(os.path.exists(os.path.join(self.work, "job-2")), run.stdout)
        self.assertNotIn("could not remove", run.stdout)


class FileLimit(BuiltinArchiveCase):
    def test_unpacking_stops_once_the_archive_passes_the_file_limit(self):
        many = tar_bytes([("d/%05d.dxf" % i, "file", 0o644, b"") for i in range(12000)])
        self.input_archive("many.tar", many)
        self.queue_job(JOB)
        run = self.run_once("--keep-workspaces")
        finish = self.finish()
        self.assertEqual(finish["p_status"], "failed", run)
        self.assertIn("many.tar", finish["p_error"])
        self.assertIn(LIMIT_TEXT, str(self.events()))
        written = os.listdir(os.path.join(self.work, "job-1", "inputs", "many", "d"))
        self.assertLessEqual(len(written), 5000)


class CtrlCDuringUnpacking(BuiltinArchiveCase):
    def test_first_ctrl_c_lets_the_unpacking_and_the_job_finish(self):
        # A bsdtar that takes its time, first on PATH; it writes its pid so
        # that the Ctrl-C comes while it runs.
        bin_dir = os.path.join(self.root, "bin")
        pids = os.path.join(self.root, "bsdtar.pids")
        real = subprocess.run(["sh", "-c", "command -v bsdtar"], capture_output=True, text=True).stdout.strip()
        self.assertTrue(real, "bsdtar is needed to unpack archives")
        self.write(os.path.join(bin_dir, "bsdtar"),
                   '#!/bin/sh\necho $$ >> "%s"\nsleep 2\nexec "%s" "$@"\n' % (pids, real), mode=0o755)
        self.input_archive("drawings.tar", tar_bytes([("a.dxf", "file", 0o644, b"0\nEOF\n")]))
        self.queue_job(JOB)

        out_path = os.path.join(self.root, "stdout.txt")
        with open(out_path, "w") as out:
            env = self.env({"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
            # Its own group, so that the Ctrl-C goes to the worker's group as a terminal sends it.
            proc = subprocess.Popen([BIN, "run", "--once"], cwd=self.cwd, env=env, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            self.wait_for(lambda: os.path.exists(pids))
            os.killpg(proc.pid, signal.SIGINT)
            self.assertEqual(proc.wait(timeout=30), 0)
        with open(out_path, encoding="utf-8", errors="replace") as f:
            output = f.read()
        self.assertIn("shutting down after the current job", output)
        self.assertEqual(self.finish()["p_status"], "succeeded", output)


if __name__ == "__main__":
    unittest.main()

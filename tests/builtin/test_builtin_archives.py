"""`korvane-worker run` with a built-in CAD job whose input is an archive,
against the fake backend, the fake agent and the fake FreeCAD: folders the
archive stores without permissions, devices and FIFOs in an archive, archives
that expand past a limit while they are unpacked, links left by an unpacking
that failed, one file of 600 MB, and a Ctrl-C while the unpacking runs."""

import functools
import io
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import time
import unittest
import zlib

from support.blackbox import BIN, FIXTURES, start_fake_freecad
from worker.test_run import RunCase, chunk

JOB = {"id": "job-1", "title": "Plate", "instructions": "", "builtin_agent": "kestrelyn", "status": "claimed"}
WRITE_STEP = {"request": {"method": "fs/write_text_file",
                          "params": {"sessionId": "sess-1", "path": "outputs/plate.step", "content": "ISO-10303-21;"}}}
LIMIT_TEXT = "the archive expands to more than 5000 files or 2 GiB"


def tar_bytes(entries):
    """A tar archive of (name, kind, mode, content) with kind "dir", "file"
    or "link" (its content the link's target)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, kind, mode, content in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, content.decode()
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


def gz(data):
    """One gzip member; members one after another are one gzip stream."""
    c = zlib.compressobj(1, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


@functools.lru_cache(maxsize=None)
def zeros_member():
    return gz(bytes(64 << 20))


def tar_with_large_file(name, size, small_files=()):
    """A .tar.gz of the (name, content) `small_files` and then the file
    `name` of `size` zero bytes, made of repeated gzip members so that even
    a gigabyte takes well under a second."""
    def header(entry_name, entry_size):
        info = tarfile.TarInfo(entry_name)
        info.size = entry_size
        return info.tobuf(tarfile.USTAR_FORMAT)
    head = b"".join(header(n, len(c)) + c + bytes(-len(c) % 512) for n, c in small_files)
    full, rest = divmod(size, 64 << 20)
    tail = bytes(rest + (-size % 512)) + bytes(1024)
    return gz(head + header(name, size)) + zeros_member() * full + gz(tail)


@functools.lru_cache(maxsize=None)
def empty_folders_tar_gz(count=600000):
    """A .tar.gz of `count` empty folders, made in a second or two: every
    name is d, six digits and their complements (9 - digit), so all names
    have one byte sum and all headers one checksum; the digits go in column
    by column, ten thousand headers at a time."""
    info = tarfile.TarInfo("d000000999999/")
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    header = info.tobuf(tarfile.USTAR_FORMAT)
    complement = bytes.maketrans(b"0123456789", b"9876543210")
    c = zlib.compressobj(1, zlib.DEFLATED, 31)
    out = []
    step = 10000
    for lo in range(0, count, step):
        n = min(step, count - lo)
        digits = b"".join(b"%06d" % i for i in range(lo, lo + n))
        blocks = bytearray(header) * n
        for place in range(6):
            blocks[1 + place::512] = digits[place::6]
            blocks[7 + place::512] = digits[place::6].translate(complement)
        out.append(c.compress(blocks))
    out.append(c.compress(bytes(1024)) + c.flush())
    return b"".join(out)


def special_file_kinds(root):
    """(path relative to root, kind) of everything below root that is no
    folder or regular file."""
    found = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            mode = os.lstat(os.path.join(folder, name)).st_mode
            if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                found.append((os.path.relpath(os.path.join(folder, name), root), stat.S_IFMT(mode)))
    return found


def disk_use(root):
    """Bytes of disk below root (blocks, folders included) and the number of entries."""
    used, entries = 0, 0
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            used += os.lstat(os.path.join(folder, name)).st_blocks * 512
            entries += 1
    return used, entries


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
        self.fake.add_input("job-1", name, data)

    def finish(self):
        calls = self.calls("finish_job")
        self.assertEqual(len(calls), 1, calls)
        return calls[0][1]

    def run_job_on(self, job_id, name, data):
        """One job of the built-in agent on the one input `name`, its
        workspace kept; the finish_job arguments and the run."""
        self.fake.state.requests.clear()
        scenario = self.fake.scenario()
        if not any(row["id"] == job_id for row in scenario["tables"]["jobs"]):
            scenario["tables"]["jobs"].append({"id": job_id, "status": "running"})
        scenario["tables"]["job_artifacts"][:] = [{
            "job_id": job_id, "kind": "input", "name": name, "storage_path": job_id + "/input/" + name,
            "created_at": "2026-01-01T00:00:00Z"}]
        scenario["objects"]["job-artifacts/" + job_id + "/input/" + name] = data
        self.queue_job(dict(JOB, id=job_id))
        run = self.run_once("--keep-workspaces", timeout=120)
        return self.finish(), run

    def run_failing_job_on(self, job_id, name, data, error):
        """run_job_on for a job that must fail with an error that begins
        with `error`."""
        finish, run = self.run_job_on(job_id, name, data)
        self.assertEqual(finish["p_status"], "failed", run)
        self.assertTrue(finish["p_error"].startswith(error), finish["p_error"])
        return finish, run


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


class LinksAfterAFailure(BuiltinArchiveCase):
    def test_no_link_is_left_however_the_unpacking_fails(self):
        secret = os.path.join(self.root, "secret")
        self.write(secret, "keep")
        link = ("plans.dxf", "link", 0o777, secret.encode())
        many = tar_bytes([link] + [("d/%04d.dxf" % i, "file", 0o644, b"") for i in range(5001)])
        cut = tar_bytes([link, ("big.dxf", "file", 0o644, bytes(100000))])[:20000]
        cases = [
            ("stopped at the file limit", "many.tar", many, "Could not unpack many.tar: " + LIMIT_TEXT),
            ("bsdtar fails part-way", "cut.tar", cut, "Could not unpack cut.tar: could not unpack the archive: "),
        ]
        for n, (what, name, data, error) in enumerate(cases):
            with self.subTest(what):
                job_id = "job-%d" % n
                finish, run = self.run_failing_job_on(job_id, name, data, error)
                unpacked = os.path.join(self.work, job_id, "inputs", name[:-len(".tar")])
                self.assertTrue(os.path.isdir(unpacked), run)
                links = [os.path.relpath(os.path.join(folder, entry), unpacked)
                         for folder, dirs, files in os.walk(unpacked) for entry in dirs + files
                         if os.path.islink(os.path.join(folder, entry))]
                self.assertEqual(links, [])
                with open(secret, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "keep")


@unittest.skipUnless(os.geteuid() == 0, "only root makes device nodes, so only a root worker shows the fault")
class SpecialFiles(BuiltinArchiveCase):
    DEEP = "d" * 120  # a path this long takes an extended header of its own

    def archive(self):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
            def add(name, kind, major=0, minor=0, content=None):
                info = tarfile.TarInfo(name)
                info.type, info.devmajor, info.devminor = kind, major, minor
                if content is not None:
                    info.size = len(content)
                tar.addfile(info, io.BytesIO(content) if content is not None else None)
            add("a.dxf", tarfile.REGTYPE, content=b"0\nEOF\n")
            add("mem", tarfile.CHRTYPE, 1, 1)  # what /dev/mem is
            add("disk.dxf", tarfile.BLKTYPE, 7, 0)
            add("pipe.dxf", tarfile.FIFOTYPE)
            add(self.DEEP + "/tty.dxf", tarfile.CHRTYPE, 5, 0)
            add("sub/b.dxf", tarfile.REGTYPE, content=b"0\nEOF\n")
        return buf.getvalue()

    def test_devices_and_fifos_are_neither_made_nor_offered_as_drawings(self):
        record = os.path.join(self.root, "agent.jsonl")
        self.agent_command = self.agent_from({"record": record, "methods": {"session/prompt": [
            WRITE_STEP, chunk("Modelled."), {"result": {"stopReason": "end_turn"}}]}}, "agent.json")
        finish, run = self.run_job_on("job-1", "parts.tar", self.archive())
        self.assertEqual(finish["p_status"], "succeeded", run)

        unpacked = os.path.join(self.work, "job-1", "inputs", "parts")
        self.assertEqual(special_file_kinds(os.path.join(self.work, "job-1")), [])
        self.assertEqual(sorted(os.listdir(unpacked)), ["a.dxf", "sub"])

        with open(record, "rb") as f:
            prompt = next(json.loads(line)["params"]["prompt"][0]["text"] for line in f
                          if json.loads(line).get("method") == "session/prompt")
        for offered in ("parts/a.dxf", "parts/sub/b.dxf"):
            self.assertIn(offered, prompt)
        for kept_out in ("disk.dxf", "pipe.dxf", "tty.dxf"):
            self.assertNotIn(kept_out, prompt)
        found = [e for e in self.events() if (e.get("payload") or {}).get("code") == "drawings_found"]
        self.assertEqual([e["payload"]["files"] for e in found], ["parts/a.dxf, parts/sub/b.dxf"])

        warned = [line[line.index("WARN"):] for line in run.stdout.splitlines() if "not unpacking" in line]
        self.assertEqual(warned, [
            "WARN korvane_worker::runner: not unpacking inputs/parts/%s: not a regular file, folder or link (%s) "
            "job=job-1" % (name, kind) for name, kind in (
                ("mem", "character device"), ("disk.dxf", "block device"), ("pipe.dxf", "FIFO"),
                (self.DEEP + "/tty.dxf", "character device"))], run.stdout)


class Limits(BuiltinArchiveCase):
    GIB = 1 << 30

    def test_unpacking_stops_at_the_limit_it_names(self):
        cases = [
            ("600 000 empty folders", "folders.tar.gz", empty_folders_tar_gz(),
             "Could not unpack folders.tar.gz: the archive expands to more than 5000 folders and links"),
            # Stopped at the header, before any of the data is written.
            ("a file of more than 1 GiB", "big.tar.gz",
             tar_with_large_file("big.bin", self.GIB + 1, [("a.dxf", b"0\nEOF\n")]),
             "Could not unpack big.tar.gz: the archive holds a file of more than 1 GiB"),
            # bsdtar names the archive it could not read, as the workspace holds it.
            ("a damaged archive", "x.zip", b"PK\x03\x04 and then no zip file",
             "Could not unpack x.zip: could not unpack the archive: bsdtar: Error reading archive inputs/x.zip: "),
        ]
        for n, (what, name, data, error) in enumerate(cases):
            with self.subTest(what):
                job_id = "job-%d" % n
                finish, run = self.run_failing_job_on(job_id, name, data, error)
                self.assertNotIn(self.root, finish["p_error"])
                self.assertNotIn(self.root, json.dumps(self.events()))
                workspace = os.path.join(self.work, job_id)
                used, entries = disk_use(workspace)
                self.assertLess(used, 64 << 20)
                self.assertLess(entries, 5100)
                shutil.rmtree(workspace)

    def test_a_600_mb_file_and_5000_files_in_a_few_folders_unpack_whole(self):
        size = 600 * 1000 * 1000
        small = [("f%d/%04d.dxf" % (i % 3, i), b"0\nEOF\n") for i in range(4999)]
        finish, run = self.run_job_on("job-1", "big.tar.gz", tar_with_large_file("big.bin", size, small))
        self.assertEqual(finish["p_status"], "succeeded", (finish, run))
        unpacked = os.path.join(self.work, "job-1", "inputs", "big")
        self.assertEqual(os.path.getsize(os.path.join(unpacked, "big.bin")), size)
        self.assertEqual(sum(len(os.listdir(os.path.join(unpacked, "f%d" % i))) for i in range(3)), 4999)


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

"""`korvane-worker run` with a built-in CAD job on a host set up as a
service, not as a developer's shell: no locale or one that is not UTF-8 or
not installed, for the unpacking and for the FreeCAD the worker starts; a
file-size limit below what an archive may hold; a work root that fills up
while the agent runs."""

import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

from builtin.test_builtin_archives import JOB, BuiltinArchiveCase, tar_with_large_file
from support.blackbox import BIN, FIXTURES, Run, gone, written_pids
from worker.test_run import chunk

END = {"result": {"stopReason": "end_turn"}}
DXF = b"0\nEOF\n"
# What a drawing archive from a Chinese office holds, in a zip (names flagged
# as UTF-8, as every current zip tool writes them) and in a pax .tar.gz (the
# format of Python's and today's tar tools).
DRAWINGS = ("图纸.dxf", "零件/底板.dxf")
NO_STEP = "The agent finished without producing a STEP model."


def zip_of(names):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name in names:
            z.writestr(name, DXF)
    return buf.getvalue()


def tar_gz_of(names):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name in names:
            info = tarfile.TarInfo(name)
            info.size = len(DXF)
            tar.addfile(info, io.BytesIO(DXF))
    return buf.getvalue()


def files_below(root):
    """The regular files below root, as the bytes of their relative paths."""
    found = []
    for folder, _, files in os.walk(os.fsencode(root)):
        found += [os.path.relpath(os.path.join(folder, f), os.fsencode(root)) for f in files]
    return sorted(found)


# Environments that give a program no UTF-8 character set, as a service
# manager or a container leaves them. The locale zz_ZZ is nowhere installed.
NO_UTF8_LOCALE = [
    ("env -i PATH=/usr/bin:/bin", {}),
    ("LANG=C", {"LANG": "C"}),
    ("LANG=POSIX", {"LANG": "POSIX"}),
    ("a LANG not installed", {"LANG": "zz_ZZ.UTF-8"}),
    ("LC_ALL=C over a UTF-8 LANG", {"LANG": "C.UTF-8", "LC_ALL": "C"}),
]


class HostCase(BuiltinArchiveCase):
    def inputs(self, job_id, files):
        """The job's inputs, (name, data) each."""
        scenario = self.fake.scenario()
        if not any(row["id"] == job_id for row in scenario["tables"]["jobs"]):
            scenario["tables"]["jobs"].append({"id": job_id, "status": "running"})
        scenario["tables"]["job_artifacts"][:] = [{
            "job_id": job_id, "kind": "input", "name": name, "storage_path": job_id + "/input/" + name,
            "created_at": "2026-01-01T00:00:00Z"} for name, _ in files]
        for name, data in files:
            scenario["objects"]["job-artifacts/" + job_id + "/input/" + name] = data

    def locale_env(self, variables):
        """The test's environment without any locale variable, PATH as bare
        as env -i leaves it, and then `variables`."""
        env = {k: v for k, v in self.env().items() if k != "LANG" and not k.startswith("LC_")}
        env["PATH"] = "/usr/bin:/bin"
        env.update(variables)
        return env

    def run_job(self, job_id, files, env=None, prefix=(), timeout=120):
        """One job on `files` with its workspace kept, the binary started
        after `prefix`; the finish_job arguments and the run."""
        self.fake.state.requests.clear()
        self.inputs(job_id, files)
        self.queue_job(dict(JOB, id=job_id))
        proc = subprocess.run([*prefix, BIN, "run", "--once", "--keep-workspaces"], cwd=self.cwd,
                              env=self.env() if env is None else env, capture_output=True, text=True,
                              errors="replace", timeout=timeout)
        run = Run(proc)
        calls = self.calls("finish_job")
        self.assertEqual(len(calls), 1, run)
        return calls[0][1], run

    def outputs_uploaded(self, job_id):
        return sorted(row["name"] for row in self.fake.scenario()["tables"]["job_artifacts"]
                      if row["kind"] == "output" and row["job_id"] == job_id)

    def coded_events(self, job_id, code):
        return [e for e in self.events() if e["job_id"] == job_id and (e.get("payload") or {}).get("code") == code]


class BareLocale(HostCase):
    def test_chinese_names_unpack_byte_for_byte_in_any_locale(self):
        archives = [("图纸.zip", zip_of(DRAWINGS)), ("零件图.tar.gz", tar_gz_of(DRAWINGS))]
        expected = sorted(name.encode() for name in DRAWINGS)
        for n, (what, variables) in enumerate(NO_UTF8_LOCALE):
            with self.subTest(what):
                job_id = "job-%d" % n
                finish, run = self.run_job(job_id, archives, env=self.locale_env(variables))
                self.assertEqual(finish["p_status"], "succeeded", (finish, run))
                inputs = os.path.join(self.work, job_id, "inputs")
                self.assertEqual(sorted(os.listdir(inputs)), ["图纸", "零件图"])
                for folder in ("图纸", "零件图"):
                    self.assertEqual(files_below(os.path.join(inputs, folder)), expected, folder)
                found = self.coded_events(job_id, "drawings_found")
                self.assertEqual([e["payload"]["files"] for e in found],
                                 ["图纸/图纸.dxf, 图纸/零件/底板.dxf, 零件图/图纸.dxf, 零件图/零件/底板.dxf"])


class FreecadLocale(HostCase):
    """The FreeCAD that a job starts: its embedded Python and Qt take their
    file-name encoding from the locale."""

    def start_freecad(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.freecad_url = "http://127.0.0.1:%d" % self.port
        self.seen = os.path.join(self.root, "freecad-locale")
        self.pid_file = pid_file = os.path.join(self.root, "freecad.pid")
        self.program = self.write(os.path.join(self.root, "bin", "freecad"), "\n".join([
            "#!/bin/sh",
            'echo $$ > "%s"' % pid_file,
            '{ locale charmap 2>/dev/null; echo "LC_ALL=${LC_ALL-unset}"; echo "LANG=${LANG-unset}"; } > "%s"'
            % self.seen,
            'exec "%s" "%s" --port %d --port-file "%s" --record "%s" --detached --lifetime 60' % (
                sys.executable, os.path.join(FIXTURES, "fake_freecad.py"), self.port,
                os.path.join(self.root, "freecad.port"), os.path.join(self.root, "freecad.jsonl")),
            ""]), mode=0o755)
        self.addCleanup(self.stop_freecad)

    def stop_freecad(self):
        """Ends the FreeCAD a job started (it outlives the worker), so that
        the next job starts one again."""
        pids = written_pids(self.pid_file)
        if pids:
            os.kill(pids[0], signal.SIGKILL)
            self.wait_for(lambda: gone(pids[0]))
            os.remove(self.pid_file)

    def env(self, extra=None):
        env = super().env(extra)
        env["KORVANE_FREECAD_LAUNCH"] = self.program
        return env

    def freecad_saw(self):
        with open(self.seen) as f:
            return f.read().splitlines()

    def test_freecad_started_without_a_utf8_locale_gets_one(self):
        for n, (what, variables) in enumerate(NO_UTF8_LOCALE):
            with self.subTest(what):
                finish, run = self.run_job("job-%d" % n, [("plate.dxf", DXF)], env=self.locale_env(variables))
                self.assertEqual(finish["p_status"], "succeeded", (finish, run))
                self.assertEqual(self.freecad_saw()[:2], ["UTF-8", "LC_ALL=C.UTF-8"])
                self.stop_freecad()
                os.remove(self.seen)

    def test_an_operators_utf8_locale_is_kept(self):
        finish, run = self.run_job("job-1", [("plate.dxf", DXF)], env=self.locale_env({"LANG": "C.UTF-8"}))
        self.assertEqual(finish["p_status"], "succeeded", (finish, run))
        self.assertEqual(self.freecad_saw(), ["UTF-8", "LC_ALL=unset", "LANG=C.UTF-8"])


def cannot_raise_limits():
    """A command prefix under which a shell cannot raise a hard limit, as a
    service's worker cannot; None when there is no such prefix here."""
    if os.geteuid() != 0:
        return ()
    setpriv = shutil.which("setpriv")
    if not setpriv:
        return None
    return (setpriv, "--inh-caps=-sys_resource", "--bounding-set=-sys_resource")


class FileSizeLimit(HostCase):
    # 100 MiB, in the 512-byte blocks of `ulimit -f`: systemd's LimitFSIZE=100M.
    LIMITS = [("LimitFSIZE=100M", "ulimit -f 204800"), ("a soft limit only", "ulimit -S -f 204800")]

    def test_archives_unpack_under_a_lower_file_size_limit_and_keep_to_it(self):
        prefix = cannot_raise_limits()
        if prefix is None:
            self.skipTest("setpriv is needed to keep a root worker from raising its limits")
        small = ("drawings.zip", zip_of(["plate.dxf"]))
        large = ("big.tar.gz", tar_with_large_file("big.bin", 150 << 20, [("a.dxf", DXF)]))
        n = 0
        for what, ulimit in self.LIMITS:
            under = (*prefix, shutil.which("sh"), "-c", ulimit + ' && exec "$0" "$@"')
            with self.subTest(what):
                n += 1
                finish, run = self.run_job("job-%d" % n, [small], prefix=under)
                self.assertEqual(finish["p_status"], "succeeded", (finish, run))
                self.assertEqual(files_below(os.path.join(self.work, "job-%d" % n, "inputs")),
                                 [b"drawings/plate.dxf"])
            with self.subTest(what + ", a file past it"):
                n += 1
                finish, run = self.run_job("job-%d" % n, [large], prefix=under)
                self.assertEqual(finish["p_status"], "failed", run)
                self.assertEqual(finish["p_error"],
                                 "Could not unpack big.tar.gz: the archive holds a file of more than 100 MiB")
                self.assertFalse(os.path.exists(os.path.join(self.work, "job-%d" % n, "inputs", "big", "big.bin")))


def tmpfs_available():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("mount"):
        return False
    with tempfile.TemporaryDirectory() as d:
        probe = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=1m", "probe", d],
                               capture_output=True)
        return probe.returncode == 0


@unittest.skipUnless(tmpfs_available(), "needs root, a mount namespace (unshare -m) and tmpfs")
class FullDisk(HostCase):
    """The work root is a small tmpfs of the worker's own mount namespace,
    which the agent fills up."""

    def run_on_full_disk(self, job_id, prompt_steps):
        self.agent(prompt_steps)
        os.makedirs(self.work, exist_ok=True)
        on_tmpfs = (shutil.which("unshare"), "-m", shutil.which("sh"), "-c",
                    '"$1" -t tmpfs -o size=2m korvane-full "$2" && shift 2 && exec "$@"', "sh",
                    shutil.which("mount"), self.work)
        finish, run = self.run_job(job_id, [("plate.dxf", DXF)], prefix=on_tmpfs)
        self.assertEqual(finish["p_status"], "failed", run)
        return finish, run

    def test_an_empty_step_file_is_no_model(self):
        # The export ran out of space before it wrote anything.
        finish, run = self.run_on_full_disk("job-1", [
            {"fill_disk": "work/filler"},
            {"write_file": {"path": "outputs/零件.step", "text": "ISO-10303-21;"}},
            chunk("Modelled."), END])
        self.assertEqual(finish["p_error"], NO_STEP, run)
        self.assertEqual([e["message"] for e in self.coded_events("job-1", "no_step_output")], [NO_STEP])
        self.assertEqual(self.coded_events("job-1", "models_ready"), [])
        self.assertNotIn("report.md", self.outputs_uploaded("job-1"))

    def test_a_report_that_cannot_be_written_names_itself_and_is_not_uploaded(self):
        error = "write report.md: No space left on device"
        finish, run = self.run_on_full_disk("job-1", [
            {"write_file": {"path": "outputs/零件.step", "text": "ISO-10303-21;"}},
            {"fill_disk": "work/filler"},
            chunk("Modelled."), END])
        self.assertEqual(finish["p_error"], error, run)
        self.assertIn(error, [e["message"] for e in self.events()])
        self.assertEqual(self.outputs_uploaded("job-1"), ["零件.step"])


if __name__ == "__main__":
    unittest.main()

"""When memory runs out, the kernel ends the agent and not the worker: the
agent, its supervisor and all the agent starts have the highest
oom_score_adj, and a job whose agent the kernel killed fails with a text
that says so. Under a memory control group shared by the worker and its
agent (a child of the test's own group; skipped where none can be made), an
agent writes one long session/update line and then takes memory until the
kernel ends it: the worker holds the line at little more than its size,
the page cache of what it writes included, so that alone in the group it
stays clear of the limit, lives on and finishes the job."""

import os
import shutil
import subprocess
import threading
import time
import unittest

from support.blackbox import BIN, written_pids
from worker.test_run import RunCase

MIB = 1 << 20
HIGHEST_SCORE = 1000
UPDATE_HEAD = ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":'
               '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"')
KILLED = ("ACP session/prompt: agent error -32603: agent process was killed by signal 9 (SIGKILL), "
          "as the kernel does when memory runs out")
# What the group must have left beside the worker's peak once the worker is
# alone in it: the kernel charges the group for its own allocations on the
# worker's behalf too (slab, page tables, socket buffers: about 1 MiB here),
# and dirty page cache cannot be reclaimed until it is written back, which
# a busy machine does late. At the limit, the kernel ends the supervisor and
# then the worker.
ROOM = 8 * MIB
# How often the group's usage is looked at where the kernel's high-water
# mark cannot be reset.
SAMPLE_SECS = 0.005


def read_int(path):
    with open(path) as f:
        return int(f.read())


def parent_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("PPid:"):
                return int(line.split()[1])
    raise AssertionError("no parent of %d" % pid)


class MemoryGroup:
    """A child of this process's own memory control group, cgroup v2 or v1,
    holding at most `limit` bytes; None where none can be made (not root,
    no memory controller delegated)."""

    @classmethod
    def make(cls, name, limit):
        if os.geteuid() != 0:
            return None
        for path, limit_file, swap_file, swap_limit in cls._candidates(name, limit):
            try:
                os.mkdir(path)
            except OSError:
                continue
            group = cls(path, limit_file == "memory.max")
            try:
                with open(os.path.join(path, limit_file), "w") as f:
                    f.write(str(limit))
            except OSError:
                group.remove()
                continue
            # No way out through swap, where there is any: the limit must
            # end someone.
            try:
                with open(os.path.join(path, swap_file), "w") as f:
                    f.write(str(swap_limit))
            except OSError:
                pass
            return group
        return None

    @staticmethod
    def _candidates(name, limit):
        try:
            with open("/proc/self/cgroup") as f:
                lines = [line.rstrip("\n").split(":", 2) for line in f]
        except OSError:
            return
        for _, controllers, path in lines:
            if controllers == "":  # v2: the memory controller must be enabled for children
                root = "/sys/fs/cgroup" + path.rstrip("/")
                try:
                    with open(os.path.join(root, "cgroup.subtree_control")) as f:
                        enabled = f.read().split()
                except OSError:
                    continue
                if "memory" in enabled:
                    yield os.path.join(root, name), "memory.max", "memory.swap.max", 0
            elif "memory" in controllers.split(","):
                yield ("/sys/fs/cgroup/memory" + path.rstrip("/") + "/" + name, "memory.limit_in_bytes",
                       "memory.memsw.limit_in_bytes", limit)

    def __init__(self, path, v2):
        self.path = path
        self.v2 = v2

    def _file(self, name):
        return os.path.join(self.path, name)

    def pids(self):
        with open(self._file("cgroup.procs")) as f:
            return [int(p) for p in f.read().split()]

    def usage(self):
        return read_int(self._file("memory.current" if self.v2 else "memory.usage_in_bytes"))

    def peak_from_now(self):
        """A function giving the group's highest usage since this call, by the
        kernel's own high-water mark; None where it cannot be reset (cgroup
        v2 before Linux 6.12)."""
        if not self.v2:
            try:
                with open(self._file("memory.max_usage_in_bytes"), "w") as f:
                    f.write("0")
            except OSError:
                return None
            return lambda: read_int(self._file("memory.max_usage_in_bytes"))
        # Reset for this descriptor alone, which then reads the peak since.
        try:
            fd = os.open(self._file("memory.peak"), os.O_RDWR)
        except OSError:
            return None
        try:
            os.write(fd, b"reset\n")
        except OSError:
            os.close(fd)
            return None

        def peak():
            try:
                return int(os.pread(fd, 64, 0))
            finally:
                os.close(fd)
        return peak

    def remove(self):
        """Ends whatever is still in the group, then removes it."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(os.path.join(self.path, "cgroup.procs")) as f:
                    pids = [int(p) for p in f.read().split()]
                if not pids:
                    os.rmdir(self.path)
                    return
                for pid in pids:
                    try:
                        os.kill(pid, 9)
                    except ProcessLookupError:
                        pass
            except FileNotFoundError:
                return
            except OSError:
                pass
            time.sleep(0.05)


class PeakAlone:
    """The group's highest usage while `pid` is the only process left in it,
    once others have been: the kernel's high-water mark where it can be
    reset, else the highest of frequent looks. `bytes` is final once stop()
    has returned, None when `pid` was never left alone."""

    def __init__(self, group, pid):
        self.group = group
        self.pid = pid
        self.bytes = None
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _left_alone(self):
        others = False
        while not self._done.is_set():
            pids = self.group.pids()
            others = others or pids not in ([], [self.pid])
            if others and pids == [self.pid]:
                return True
            time.sleep(SAMPLE_SECS)
        return False

    def _watch(self):
        if not self._left_alone():
            return
        peak = self.group.peak_from_now()
        self.bytes = self.group.usage()
        while not self._done.wait(SAMPLE_SECS):
            self.bytes = max(self.bytes, self.group.usage())
        if peak:
            self.bytes = max(self.bytes, peak())

    def stop(self):
        self._done.set()
        self._thread.join(10)


class AgentScores(RunCase):
    def test_the_agent_its_supervisor_and_what_it_starts_go_first(self):
        pids = os.path.join(self.root, "pids")
        go_on = os.path.join(self.root, "go-on")
        self.agent_command = self.agent_from(
            {"pid_file": pids, "methods": {"session/prompt": [{"wait_path": go_on},
                                                              {"result": {"stopReason": "end_turn"}}]}},
            "agent.json")
        self.queue_job()
        proc = self.start("--once")
        self.wait_for(lambda: written_pids(pids) is not None)
        agent, grandchild = written_pids(pids)
        supervisor = parent_of(agent)
        self.assertEqual(parent_of(supervisor), proc.pid)
        scores = {pid: read_int("/proc/%d/oom_score_adj" % pid) for pid in (supervisor, agent, grandchild)}
        worker_score = read_int("/proc/%d/oom_score_adj" % proc.pid)
        open(go_on, "w").close()
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(scores, dict.fromkeys((supervisor, agent, grandchild), HIGHEST_SCORE))
        self.assertEqual(worker_score, read_int("/proc/self/oom_score_adj"))
        self.assertEqual([c[1]["p_status"] for c in self.calls("finish_job")], ["succeeded"])


class MemoryPressure(RunCase):
    def test_the_kernel_ends_the_agent_and_the_job_fails_alone(self):
        # The group's limit, and the line: the worker alone holding the line
        # twice over, in its memory and in the page cache of the job events
        # it writes, would pass the limit; holding it once, plus its own few
        # MiB, leaves ROOM.
        cases = [(64 * MIB, 40 * MIB), (128 * MIB, 63 * MIB)]
        for limit, line in cases:
            with self.subTest(limit_mib=limit // MIB, line_mib=line // MIB):
                group = MemoryGroup.make("korvane-oom-%d-%d" % (os.getpid(), limit // MIB), limit)
                if group is None:
                    self.skipTest("no memory control group can be made here")
                try:
                    self.kernel_ends_the_agent(group, limit, line)
                finally:
                    group.remove()

    def kernel_ends_the_agent(self, group, limit, line):
        hog_mib = 1024  # far past the limit: the kernel must end someone
        # The agent takes memory once the worker has read the whole line,
        # which it shows by answering a request sent after it: what still
        # waits in the pipe is the group's too, and no kill frees it, so a
        # worker still reading when the kernel ends the agent would find the
        # group as full as before.
        read_through = {"request": {"method": "fs/read_text_file",
                                    "params": {"sessionId": "sess-1", "path": "/nonexistent"}}}
        self.agent([{"long_line": {"head": UPDATE_HEAD, "piece": "x", "times": line, "tail": '"}}}}'}},
                    read_through, {"hog": hog_mib}])
        self.queue_job()
        # The worker joins the group before it starts, so everything it
        # starts is in it too.
        procs = os.path.join(group.path, "cgroup.procs")
        enter = 'echo $$ > "$1" && shift && exec "$@"'
        self.out_path = os.path.join(self.root, "stdout-%d.txt" % line)
        with open(self.out_path, "w") as out:
            proc = subprocess.Popen([shutil.which("sh"), "-c", enter, "sh", procs, BIN, "run", "--once"],
                                    cwd=self.cwd, env=self.env(), stdout=out, stderr=subprocess.STDOUT)
            peak = PeakAlone(group, proc.pid)
            try:
                status = proc.wait(timeout=120)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                peak.stop()
        self.assertEqual(status, 0, self.output()[-3000:])
        finished = self.calls("finish_job")[-1][1]
        self.assertEqual((finished["p_status"], finished["p_error"]), ("failed", KILLED))
        self.assertIsNotNone(peak.bytes, "the worker was never alone in the group")
        self.assertLessEqual(peak.bytes, limit - ROOM, "alone, the worker's group peaked at %.1f MiB of %d MiB"
                             % (peak.bytes / MIB, limit // MIB))


if __name__ == "__main__":
    unittest.main()

"""Reads an agent asks for, through `korvane-worker exec` and the scripted
fake agent, watched for the memory they cost the worker: a file whose reply
would be too long to send, a window of a few lines deep in a large file,
and a burst of large reads from an agent that takes no replies. The
worker's peak resident memory (VmHWM) is read while the agent holds the run
open. Last, a flood of small reads sent at once, each of which must be
answered."""

import contextlib
import json
import os
import re
import shlex
import subprocess
import sys
import time
import unittest

from support.blackbox import BIN, FIXTURES, BlackBoxCase

FAKE = os.path.join(FIXTURES, "fake_agent.py")
RUN_LIMIT_SECS = 60
PEAK_LIMIT_KIB = 256 << 10
REPLY_LIMIT = 64 << 20
FIRST_REQUEST_ID = 1001  # the fake agent numbers its own requests from here


def read_request(path, **window):
    return {"method": "fs/read_text_file", "params": dict({"sessionId": "sess-1", "path": path}, **window)}


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class AgentReadCase(BlackBoxCase):
    def setUp(self):
        super().setUp()
        self.workspace = os.path.realpath(self.cwd)
        self.record = os.path.join(self.root, "record.jsonl")
        self.go = os.path.join(self.root, "go")
        self.found = {}
        self.read_up_to = 0

    def replies(self):
        """The complete lines of the record so far that answer the agent's
        requests, by id: parsed when short, else the raw line (too long to
        parse here). Each call reads only what came since the last."""
        try:
            with open(self.record, "rb") as f:
                f.seek(self.read_up_to)
                for line in f:
                    if not line.endswith(b"\n"):
                        break
                    self.read_up_to += len(line)
                    if len(line) > 1 << 20:
                        head = re.match(rb'\{"id":("[^"]*"|\d+),', line[:100])
                        if head:
                            self.found[json.loads(head.group(1))] = line
                        continue
                    msg = json.loads(line)
                    if isinstance(msg, dict) and "method" not in msg and "id" in msg:
                        self.found[msg["id"]] = msg
        except FileNotFoundError:
            pass
        return self.found

    @contextlib.contextmanager
    def start_exec(self, prompt_steps):
        """Starts `exec` with an agent whose prompt takes these steps; its
        output goes to files in the scratch folder."""
        scenario = os.path.join(self.root, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"record": self.record, "methods": {"session/prompt": prompt_steps}}, f)
        env = self.base_env()
        env.update({"KORVANE_ENGINE_COMMAND_FAKE": " ".join(shlex.quote(p) for p in (sys.executable, FAKE, scenario)),
                    "KORVANE_ENGINES": "fake"})
        with open(os.path.join(self.root, "stdout.txt"), "wb") as out, \
                open(os.path.join(self.root, "stderr.txt"), "wb") as err:
            proc = subprocess.Popen([BIN, "exec", "go"], cwd=self.cwd, env=env, stdout=out, stderr=err)
            try:
                yield proc
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()

    def run_reads(self, steps, ready):
        """Runs `exec` with a prompt that takes these steps and then waits;
        returns the worker's peak memory in KiB, taken once ready(pid) is
        true, and the replies by id."""
        with self.start_exec(steps + [{"wait_path": self.go}, {"reply": {"stopReason": "end_turn"}},
                                      {"exit": 0}]) as proc:
            deadline = time.monotonic() + RUN_LIMIT_SECS
            while not ready(proc.pid):
                self.assertIsNone(proc.poll(), "the worker ended early")
                self.assertLess(time.monotonic(), deadline, "the reads did not end")
                time.sleep(0.05)
            peak = peak_kib(proc.pid)
            with open(self.go, "w"):
                pass
            self.assertEqual(proc.wait(RUN_LIMIT_SECS), 0)
        return peak, self.replies()

    def answered(self, *ids):
        return lambda pid: set(ids) <= set(self.replies())

    def sparse(self, name, size):
        path = os.path.join(self.cwd, name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path


class Reads(AgentReadCase):
    def test_a_read_whose_reply_passes_the_limit_is_refused_without_holding_the_file(self):
        # Each NUL byte takes six in the reply: 300 MB for this file.
        size = 50 << 20
        self.sparse("holes.bin", size)
        peak, replies = self.run_reads([{"request": read_request("holes.bin")}], self.answered(FIRST_REQUEST_ID))
        reply = replies[FIRST_REQUEST_ID]
        self.assertTrue(isinstance(reply, dict), "a reply of %d bytes (peak %d KiB)" % (len(reply), peak))
        self.assertEqual(reply.get("error"), {
            "code": -32603,
            "message": "%s: the reply would pass the limit of %d bytes (the file holds %d bytes); "
                       "read fewer lines with line and limit" % (os.path.join(self.workspace, "holes.bin"),
                                                                   REPLY_LIMIT, size)})
        self.assertLess(peak, PEAK_LIMIT_KIB)

    def test_a_window_deep_in_a_large_file_holds_only_the_window(self):
        # A first line of 512 MiB of NUL bytes, then numbered rows.
        path = self.sparse("log.txt", 512 << 20)
        with open(path, "a") as f:
            f.write("\n" + "".join("row %d\n" % i for i in range(1, 200001)))
        peak, replies = self.run_reads([
            {"request": read_request("log.txt", line=100002, limit=3)},
            {"request": read_request("log.txt", line=200001)},
        ], self.answered(FIRST_REQUEST_ID, FIRST_REQUEST_ID + 1))
        self.assertEqual(replies[FIRST_REQUEST_ID].get("result"), {"content": "row 100001\nrow 100002\nrow 100003"})
        self.assertEqual(replies[FIRST_REQUEST_ID + 1].get("result"), {"content": "row 200000"})
        self.assertLess(peak, PEAK_LIMIT_KIB)

    def test_a_burst_of_large_reads_from_an_agent_that_takes_no_replies_holds_few(self):
        # Eight reads of 63 MiB, each reply just under the limit, asked for
        # at once by an agent that then stops reading its input. Measured
        # once the worker has read nothing for a second: it has read all it
        # is going to while nothing is taken.
        size = 63 << 20
        self.write(os.path.join(self.cwd, "big.txt"), ("%1023d\n" % 7) * (size >> 10))
        burst = [{"raw": compact(dict({"jsonrpc": "2.0", "id": "r%d" % i}, **read_request("big.txt")))}
                 for i in range(8)]
        progress = {"bytes": None, "since": time.monotonic()}

        def reading_stopped(pid):
            with open("/proc/%d/io" % pid) as f:
                read = int(next(line for line in f if line.startswith("rchar:")).split()[1])
            if read != progress["bytes"]:
                progress.update(bytes=read, since=time.monotonic())
            return read >= size and time.monotonic() - progress["since"] >= 1

        peak, _ = self.run_reads(burst, reading_stopped)
        self.assertLess(peak, PEAK_LIMIT_KIB)


class ReadFlood(AgentReadCase):
    # Reads are answered one at a time; however many wait for their turn,
    # each is answered. The bound is far past what the worker needs.
    READS = 20000
    LIMIT_SECS = 120

    def test_every_read_of_a_flood_sent_at_once_is_answered(self):
        files = {"part_%d.txt" % k: "row %d\r\nend\n" % k for k in range(4)}
        for name, text in files.items():
            self.write(os.path.join(self.cwd, name), text)
        names = sorted(files)
        burst = "\n".join(compact(dict({"jsonrpc": "2.0", "id": "r%d" % i}, **read_request(names[i % len(names)])))
                          for i in range(self.READS))
        with self.start_exec([{"raw": burst}, {"wait_responses": self.READS},
                              {"result": {"stopReason": "end_turn"}}]) as proc:
            try:
                status = proc.wait(self.LIMIT_SECS)
            except subprocess.TimeoutExpired:
                status = None
        replies = self.replies()
        self.assertIsNotNone(status, "%d of %d reads answered in %d s"
                             % (len(replies), self.READS, self.LIMIT_SECS))
        self.assertEqual(status, 0)
        self.assertEqual({rid: reply.get("result") for rid, reply in replies.items()},
                         {"r%d" % i: {"content": files[names[i % len(names)]]} for i in range(self.READS)})


if __name__ == "__main__":
    unittest.main()

"""`korvane-worker register` and `run` against the backend whose rows and
functions live in PostgreSQL (fixtures/pg_backend.py): a job from the
registration to its finish, texts holding U+0000, an owner's cancel, a job
moved to another worker while it runs (row-level security refuses its
events), and a start refused with P0002. The assertions are on the rows the
database holds and on what it answered each request."""

import json
import os
import shlex
import signal
import subprocess
import sys
import time
import unittest

from fixtures.pg_backend import PUBLISHABLE_KEY, PgBackend
from support.blackbox import BIN, FIXTURES, BlackBoxCase

FAKE_AGENT = os.path.join(FIXTURES, "fake_agent.py")
RUN_LIMIT = 60
# The worker looks at its job's status this often.
CANCEL_CHECK = 3.0


def chunk(text, kind="agent_message_chunk"):
    return {"update": {"sessionUpdate": kind, "content": {"type": "text", "text": text}}}


def call(update_kind, call_id, **fields):
    return {"update": dict(sessionUpdate=update_kind, toolCallId=call_id, **fields)}


def write(path, content):
    return {"request": {"method": "fs/write_text_file", "params": {"path": path, "content": content}}}


class PgCase(BlackBoxCase):
    """A database of its own for each test, an owner whose pool the workers
    join, and the worker's settings as `register` writes them."""

    def setUp(self):
        super().setUp()
        self.backend = PgBackend()
        self.addCleanup(self.backend.stop)
        self.owner = self.backend.add_owner()
        self.codes = 0

    def agent_command(self, prompt_steps, name="agent.json", methods=None):
        """The fake agent; `prompt_steps` answer session/prompt, `methods`
        the other requests."""
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            json.dump({"methods": dict(methods or {}, **{"session/prompt": prompt_steps})}, f)
        return " ".join(shlex.quote(p) for p in (sys.executable, FAKE_AGENT, path))

    def enrol(self, home, name):
        """Registers a worker through the registration function; its account
        and settings land in `home`."""
        self.codes += 1
        code = f"CODE-{self.codes}"
        self.backend.add_code(code, self.owner, name)
        os.makedirs(home, exist_ok=True)
        run = self.run_bin("register", code, "--supabase-url", self.backend.url, "--publishable-key",
                           PUBLISHABLE_KEY, extra_env={"HOME": home})
        self.assertEqual(run.status, 0, run)
        return home

    def env(self, home, agent, extra=None):
        env = self.base_env()
        env.update({
            "HOME": home,
            "KORVANE_WORK_DIR": os.path.join(home, "jobs"),
            "KORVANE_ENGINES": "fake",
            "KORVANE_ENGINE_COMMAND_FAKE": agent,
            "KORVANE_POLL_INTERVAL_SECS": "1",
            "KORVANE_HEARTBEAT_INTERVAL_SECS": "1",
            "KORVANE_ENGINE_STATUS_INTERVAL_SECS": "0",
        })
        env.update(extra or {})
        return env

    def start(self, home, agent, *args, extra_env=None, name="worker"):
        """`run` in the background; its standard output goes to a file."""
        out_path = os.path.join(self.root, name + ".out")
        out = open(out_path, "w")
        self.addCleanup(out.close)
        proc = subprocess.Popen([BIN, "run", *args], cwd=self.cwd, env=self.env(home, agent, extra_env),
                                stdout=out, stderr=subprocess.STDOUT)
        proc.out_path = out_path

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)
        return proc

    @staticmethod
    def output(proc):
        with open(proc.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def finish(self, proc, timeout=RUN_LIMIT):
        self.assertEqual(proc.wait(timeout=timeout), 0, self.output(proc))
        return self.output(proc)

    def wait_for(self, what, timeout=RUN_LIMIT, message="timed out waiting", proc=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if what():
                return
            time.sleep(0.05)
        self.fail("%s; refused: %r%s" % (message, self.refused(), "\n" + self.output(proc) if proc else ""))

    def refused(self):
        """Every request the backend refused, as (path, status, code, message)."""
        return [(r["path"], r["status"], r.get("code"), r.get("message"))
                for r in self.backend.requests() if r["status"] >= 400]

    def job(self, job_id):
        cols = ("status", "worker_id", "result_summary", "error", "claimed_at", "started_at", "finished_at")
        row = self.backend.sql(f"select {', '.join(cols)} from jobs where id = %s", (job_id,))[0]
        return dict(zip(cols, row))

    def events(self, job_id):
        return self.backend.sql("select kind::text, message, payload, created_by::text from job_events"
                                " where job_id = %s order by id", (job_id,))

    def worker(self):
        rows = self.backend.sql(
            "select w.id::text, w.user_id::text, w.name, w.engines, w.capabilities, w.version, w.status::text,"
            " w.current_job_id, w.last_seen_at from workers w")
        cols = ("id", "user_id", "name", "engines", "capabilities", "version", "status", "current_job_id",
                "last_seen_at")
        return [dict(zip(cols, r)) for r in rows]


class OneJob(PgCase):
    def test_a_job_from_registration_to_its_finish(self):
        home = self.enrol(self.home, "lathe-01")
        job = self.backend.add_job(self.owner, "Bracket", "Model the bracket")
        self.backend.add_input(job, "plate.dxf", b"0\nSECTION\n0\nEOF\n")
        agent = self.agent_command([
            {"update": {"sessionUpdate": "plan", "entries": [
                {"content": "Read the drawing", "priority": "high", "status": "in_progress"}]}},
            call("tool_call", "c1", title="Run make", kind="execute", status="in_progress",
                 rawInput={"command": "make"}),
            call("tool_call_update", "c1", status="completed",
                 content=[{"type": "content", "content": {"type": "text", "text": "built"}}]),
            write("outputs/part.step", "ISO-10303-21;"),
            chunk("Done."),
            {"result": {"stopReason": "end_turn"}},
        ])
        out = self.finish(self.start(home, agent, "--once"))
        self.assertEqual(self.refused(), [])

        [worker] = self.worker()
        state = self.job(job)
        self.assertEqual(state["status"], "succeeded", out)
        self.assertEqual((state["worker_id"], state["result_summary"], state["error"]),
                         (worker["id"], "Done.", None))
        self.assertLessEqual(state["claimed_at"], state["started_at"])
        self.assertLessEqual(state["started_at"], state["finished_at"])

        events = self.events(job)
        self.assertEqual([(kind, payload.get("code")) for kind, _, payload, _ in events], [
            ("log", "inputs_downloaded"), ("log", "agent_started"), ("plan", None), ("tool_call", None),
            ("tool_result", None), ("agent_message", None), ("log", "outputs_uploaded"),
            ("log", "workspace_removed")])
        self.assertEqual(events[0][1], "Downloaded 1 input file(s): plate.dxf")
        self.assertEqual(events[5][1], "Done.")
        self.assertEqual({by for *_, by in events}, {worker["user_id"]})

        [(name, path, mime, size)] = self.backend.sql(
            "select name, storage_path, mime_type, size_bytes from job_artifacts where job_id = %s and kind = 'output'",
            (job,))
        self.assertEqual((name, size), ("part.step", len("ISO-10303-21;")))
        self.assertTrue(path.startswith(job + "/output/") and path.endswith("-part.step"), path)
        self.assertTrue(mime)
        [(content,)] = self.backend.sql("select content from storage.objects where name = %s", (path,))
        self.assertEqual(bytes(content), b"ISO-10303-21;")

        # The worker's row: what it registered with, and offline after its stop.
        self.assertEqual((worker["name"], worker["engines"], worker["version"], worker["status"]),
                         ("lathe-01", ["fake"], "0.3.0", "offline"))
        self.assertEqual(worker["capabilities"]["max_concurrent_jobs"], 1)
        self.assertIsNone(worker["current_job_id"])
        self.assertGreaterEqual(worker["last_seen_at"], state["finished_at"])
        self.assertFalse(os.path.exists(os.path.join(home, "jobs", job)))

    def test_engine_status_and_heartbeats_reach_the_worker_row(self):
        # The label holds a U+0000, which the database takes as U+FFFD.
        home = self.enrol(self.home, "lathe-02")
        agent = self.agent_command([{"result": {"stopReason": "end_turn"}}], methods={"session/new": [
            {"notify": {"method": "_auth/status_update",
                        "params": {"authStatus": {"kind": "pro", "label": "Pro\u0000 plan"}}}},
            {"reply": {"sessionId": "s-1"}},
            {"update": {"sessionUpdate": "available_commands_update", "availableCommands": [{"name": "usage"}]}}]})
        proc = self.start(home, agent, extra_env={"KORVANE_ENGINE_STATUS_INTERVAL_SECS": "900"})
        self.wait_for(lambda: self.backend.sql("select count(*) from worker_engines")[0][0] == 1)
        self.wait_for(lambda: self.backend.calls("worker_heartbeat"))
        proc.send_signal(signal.SIGINT)
        self.finish(proc)
        self.assertEqual(self.refused(), [])
        [(engine, status)] = self.backend.sql("select engine, status from worker_engines")
        self.assertEqual(engine, "fake")
        self.assertEqual(status["subscription"], {"kind": "pro", "label": "Pro\ufffd plan"})
        self.assertEqual(self.worker()[0]["status"], "offline")
        beats = [r["args"] for r in self.backend.calls("worker_heartbeat")]
        self.assertEqual((beats[0], beats[-1]), ({"p_status": None}, {"p_status": "offline"}))


class NulCharacters(PgCase):
    """PostgreSQL takes no U+0000 in text or jsonb: the worker sends U+FFFD in
    its place, and the rows and the finish of such a job arrive."""

    def test_every_row_and_the_finish_arrive(self):
        home = self.enrol(self.home, "lathe-03")
        succeeds = self.backend.add_job(self.owner, "Bracket")
        fails = self.backend.add_job(self.owner, "Flange")
        agents = {
            succeeds: self.agent_command([
                chunk("Think\u0000ing", "agent_thought_chunk"),
                call("tool_call", "c1", title="Read\u0000 part", kind="read", status="in_progress",
                     rawInput={"path": "a\u0000b"}),
                call("tool_call_update", "c1", status="completed"),
                call("tool_call", "c2", title="cat part.bin", kind="execute", status="in_progress",
                     rawInput={"command": "cat part.bin"}),
                call("tool_call_update", "c2", _meta={"terminal_output_delta": {"data": "bin\u0000ary",
                                                                                 "terminal_id": "t"}}),
                call("tool_call_update", "c2", status="completed"),
                chunk("Done.\u0000 The model is in outputs."),
                {"result": {"stopReason": "end_turn"}},
            ], "succeeds.json"),
            fails: self.agent_command([chunk("Half\u0000 done."), {"result": {"stopReason": "max_tokens\u0000"}}],
                                      "fails.json"),
        }
        for what, job in (("succeeds", succeeds), ("fails", fails)):
            with self.subTest(what):
                proc = self.start(home, agents[job], "--once", name=job)
                try:
                    # Refused finishes would be retried for a minute; the job
                    # must be finished long before.
                    self.wait_for(lambda: self.job(job)["finished_at"] is not None, timeout=30,
                                  message="the job was never finished", proc=proc)
                    self.finish(proc)
                finally:
                    proc.kill()
                    proc.wait()
        self.assertEqual(self.refused(), [])

        done = self.job(succeeds)
        self.assertEqual((done["status"], done["result_summary"], done["error"]),
                         ("succeeded", "Done.\ufffd The model is in outputs.", None))
        failed = self.job(fails)
        self.assertEqual((failed["status"], failed["result_summary"], failed["error"]),
                         ("failed", "Half\ufffd done.", "agent stopped early: max_tokens\ufffd"))

        rows = {(kind, message) for kind, message, _, _ in self.events(succeeds)}
        for row in [("agent_thought", "Think\ufffding"), ("tool_call", "Read\ufffd part"),
                    ("agent_message", "Done.\ufffd The model is in outputs.")]:
            self.assertIn(row, rows)
        payloads = {kind + ":" + (message or ""): payload for kind, message, payload, _ in self.events(succeeds)}
        self.assertEqual(payloads["tool_call:Read\ufffd part"]["input"], {"path": "a\ufffdb"})
        self.assertEqual(payloads["tool_result:cat part.bin"]["output"], "bin\ufffdary")
        self.assertIn(("agent_message", "Half\ufffd done."),
                      {(kind, message) for kind, message, _, _ in self.events(fails)})


class WhileItRuns(PgCase):
    def setUp(self):
        super().setUp()
        self.work_home = self.enrol(self.home, "lathe-04")
        self.marker = os.path.join(self.root, "working")
        self.release = os.path.join(self.root, "release")

    def test_owner_cancels_while_the_agent_works(self):
        job = self.backend.add_job(self.owner, "Bracket")
        agent = self.agent_command([chunk("Working."), {"write_file": {"path": self.marker, "text": "x"}},
                                    {"wait_cancel": 1}, {"result": {"stopReason": "cancelled"}}])
        proc = self.start(self.work_home, agent, "--once")
        self.wait_for(lambda: os.path.exists(self.marker))
        self.backend.sql("update jobs set status = 'cancelled', finished_at = now() where id = %s", (job,))
        out = self.finish(proc)
        self.assertIn("cancelled by its owner job=" + job, out)
        self.assertEqual(self.backend.calls("finish_job"), [])
        # Events written between the cancel and the worker's next look are
        # refused: the job no longer runs. Recording stops without a word.
        self.assertEqual({(path, code) for path, _, code, _ in self.refused()} - {("/rest/v1/job_events", "42501")},
                         set())
        self.assertNotIn("failed to record", out)
        self.assertEqual(self.job(job)["status"], "cancelled")
        codes = [payload.get("code") for _, _, payload, _ in self.events(job)]
        self.assertIn("agent_started", codes)
        self.assertNotIn("workspace_removed", codes)
        self.assertFalse(os.path.exists(os.path.join(self.work_home, "jobs", job)))

    def test_job_moved_to_another_worker_refuses_its_events(self):
        other = self.backend.sql(
            "with u as (insert into auth.users (email, encrypted_password, raw_app_meta_data)"
            " values ('other@workers.example.test', 'x', '{\"role\": \"worker\"}') returning id)"
            " insert into workers (user_id, owner_id, name) select id, %s, 'other' from u returning id::text",
            (self.owner,))[0][0]
        job = self.backend.add_job(self.owner, "Bracket")
        agent = self.agent_command([chunk("Working."), {"write_file": {"path": self.marker, "text": "x"}},
                                    {"wait_path": self.release}, chunk("After the move."),
                                    {"result": {"stopReason": "end_turn"}}])
        proc = self.start(self.work_home, agent, "--once")
        self.wait_for(lambda: os.path.exists(self.marker) and any(
            m == "Working." for _, m, _, _ in self.events(job)))
        # Right after a look at the job's status, so the worker's next write
        # comes well before its next look.
        looks = len(self.backend.requests("/rest/v1/jobs"))
        self.wait_for(lambda: len(self.backend.requests("/rest/v1/jobs")) > looks, timeout=2 * CANCEL_CHECK)
        self.backend.sql("update jobs set worker_id = %s where id = %s", (other, job))
        moved = time.monotonic()
        self.write(self.release, "x")
        out = self.finish(proc)

        after = [r for r in self.backend.requests("/rest/v1/job_events") if r["time"] > moved]
        self.assertEqual([(r["status"], r.get("code")) for r in after], [(403, "42501")], out)
        self.assertNotIn("failed to record", out)
        finishes = self.backend.calls("finish_job")
        self.assertEqual([(r["status"], r.get("code")) for r in finishes], [(500, "P0002")], out)
        self.assertIn("job is no longer active (cancelled?) job=" + job, out)
        state = self.job(job)
        self.assertEqual((state["status"], state["worker_id"], state["finished_at"]), ("running", other, None))
        messages = [m for _, m, _, _ in self.events(job)]
        self.assertIn("Working.", messages)
        self.assertNotIn("After the move.", messages)
        self.assertFalse(os.path.exists(os.path.join(self.work_home, "jobs", job)))

    def test_start_refused_for_a_job_cancelled_after_its_claim(self):
        proc = self.start(self.work_home, self.agent_command([]), "--once")
        self.wait_for(lambda: self.backend.calls("claim_next_job"))
        # start_job takes the worker's row first: held here, it waits while
        # the job, already claimed, is cancelled.
        holder = self.backend.cluster.connect(self.backend.dbname)
        self.addCleanup(holder.close)
        holder.cursor().execute("select 1 from workers for no key update")
        job = self.backend.add_job(self.owner, "Bracket")
        self.wait_for(lambda: self.backend.sql(
            "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'"
            " and query like %s", ("%start_job%",))[0][0] == 1)
        self.backend.sql("update jobs set status = 'cancelled' where id = %s", (job,))
        holder.rollback()
        out = self.finish(proc)
        [start] = self.backend.calls("start_job")
        self.assertEqual((start["status"], start.get("code")), (500, "P0002"))
        self.assertIn("job was cancelled before it started job=" + job, out)
        self.assertEqual(self.backend.calls("finish_job"), [])
        state = self.job(job)
        self.assertEqual((state["status"], state["started_at"]), ("cancelled", None))
        self.assertIsNone(self.worker()[0]["current_job_id"])
        self.assertFalse(os.path.exists(os.path.join(self.work_home, "jobs", job)))


if __name__ == "__main__":
    unittest.main()

"""Eight `korvane-worker run` processes, each registered with an account and
a home of its own, share one pool's queue of 100 jobs in the PostgreSQL
backend: each job is claimed, started and finished once, by one worker, none
is left running, and no row of one job lands under another."""

import collections
import os
import signal
import unittest

from worker.test_pg_backend import PgCase, chunk, write

WORKERS = 8
JOBS = 100
ALL_DONE_LIMIT = 180


class ManyWorkers(PgCase):
    def test_each_job_is_run_once_by_one_worker(self):
        homes = [self.enrol(os.path.join(self.root, f"home-{i}"), f"lathe-{i}") for i in range(WORKERS)]
        jobs = {}
        for i in range(JOBS):
            job = self.backend.add_job(self.owner, f"Part {i}")
            self.backend.add_input(job, f"part-{i}.dxf", f"drawing {i}\n".encode())
            jobs[job] = i
        agent = self.agent_command([write("outputs/result.txt", "made"), chunk("Done."),
                                    {"result": {"stopReason": "end_turn"}}])
        procs = [self.start(home, agent, name=f"worker-{i}") for i, home in enumerate(homes)]
        self.wait_for(lambda: self.backend.sql("select count(*) from jobs where finished_at is not null")[0][0] == JOBS,
                      timeout=ALL_DONE_LIMIT)
        for proc in procs:
            proc.send_signal(signal.SIGINT)
        for proc in procs:
            self.finish(proc)
        self.assertEqual(self.refused(), [])

        workers = {w["user_id"]: w for w in self.worker()}
        self.assertEqual(len(workers), WORKERS)
        self.assertEqual({(w["status"], w["current_job_id"]) for w in workers.values()}, {("offline", None)})
        by_worker = {w["id"]: user for user, w in workers.items()}
        rows = self.backend.sql("select id::text, status::text, worker_id::text from jobs")
        self.assertEqual({status for _, status, _ in rows}, {"succeeded"})
        runner = {job: by_worker[worker] for job, _, worker in rows}

        once = collections.Counter(list(jobs))
        # Each job went to one worker once, and that worker started and
        # finished it, once each.
        claims = collections.Counter()
        for r in self.backend.calls("claim_next_job"):
            if r["reply"]["id"] is not None:
                claims[r["reply"]["id"]] += 1
                self.assertEqual(r["user"], runner[r["reply"]["id"]])
        self.assertEqual(claims, once)
        for function in ("start_job", "finish_job"):
            calls = self.backend.calls(function)
            self.assertEqual(collections.Counter(r["args"]["p_job_id"] for r in calls), once)
            for r in calls:
                self.assertEqual(r["user"], runner[r["args"]["p_job_id"]], function)

        # Every row of a job is its own and written by its worker.
        events = self.backend.sql("select job_id::text, kind::text, message, created_by::text from job_events")
        downloads = {}
        for job, kind, message, by in events:
            self.assertEqual(by, runner[job])
            if message and message.startswith("Downloaded"):
                downloads[job] = message
        self.assertEqual(downloads, {job: f"Downloaded 1 input file(s): part-{i}.dxf" for job, i in jobs.items()})
        self.assertEqual(collections.Counter(job for job, kind, message, _ in events if kind == "agent_message"),
                         once)
        outputs = self.backend.sql("select a.job_id::text, a.storage_path, o.owner::text from job_artifacts a"
                                   " join storage.objects o on o.name = a.storage_path where a.kind = 'output'")
        self.assertEqual(collections.Counter(job for job, _, _ in outputs), once)
        for job, path, owner in outputs:
            self.assertTrue(path.startswith(job + "/output/"), path)
            self.assertEqual(owner, runner[job])


if __name__ == "__main__":
    unittest.main()

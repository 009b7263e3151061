"""`korvane-worker run --once` against a backend that applies a request and then
resets its connection before replying, and against redirects that would
change a request. The transport sends each request once: a lost reply is the
call's failure, and only the callers' own rules (the next claim poll,
finish_job's retries) send it again, after their waits. A redirect is followed
only when the new place gets the same method and body."""

import json
import unittest

from fixtures.fake_supabase import FakeSupabase
from worker.test_run import RunCase, api_failure, chunk, rpc_route, scenario

JOB = {"id": "job-1", "title": "Bracket", "instructions": "Model the bracket", "status": "claimed"}
NEXT_JOB = dict(JOB, id="job-2")
OUTPUT = "solid bracket"
BUCKET_PATH = "/storage/v1/object/job-artifacts/"
RUN_TIMEOUT = 30
# The shortest wait of the callers' own rules with these settings: a failed
# claim waits twice the 1 s poll interval, a failed finish_job 2 s.
CALLER_WAIT = 1.9
LOST = ("the connection broke before the reply; the request is not sent again, as the server may have applied it: "
        "Recv failure: Connection reset by peer")


def write(path, content):
    return {"request": {"method": "fs/write_text_file", "params": {"path": path, "content": content}}}


def reset_route(path=None, prefix=None, **reply):
    route = {"method": "POST", "reset": "reused", **reply}
    if prefix:
        route["path_prefix"] = prefix
    else:
        route["path"] = path
    return route


def same_request(a, b):
    return all(a[k] == b[k] for k in ("method", "path", "query", "body_b64"))


class SentOnce(RunCase):
    def fresh_backend(self):
        backend = scenario()
        backend["tables"]["jobs"].append({"id": NEXT_JOB["id"], "status": "running"})
        self.fake = FakeSupabase(backend).start()
        self.addCleanup(self.fake.stop)

    def run_job(self, routes):
        self.agent([write("outputs/part.step", OUTPUT), chunk("Done."), {"result": {"stopReason": "end_turn"}}])
        self.fake.script(routes)
        run = self.run_once(timeout=RUN_TIMEOUT)
        self.assertEqual(run.status, 0, run)
        return run

    def finishes(self):
        return [args for _, args in self.calls("finish_job")]

    def rows(self):
        return self.fake.scenario()["tables"]["job_artifacts"]

    def error_sending(self, path):
        return f"error sending request for url ({self.fake.url}{path}): "

    def test_request_applied_and_reset_arrives_once(self):
        claim = "/rest/v1/rpc/claim_next_job"
        start = "/rest/v1/rpc/start_job"
        finish = "/rest/v1/rpc/finish_job"

        def claim_is_polled_again(run, reset):
            self.assertIn("claim failed: rpc claim_next_job: " + self.error_sending(claim) + LOST, run.stdout)
            # The applied claim is lost with its reply; the next poll takes the next job.
            self.assertEqual([a["p_job_id"] for _, a in self.calls("start_job")], ["job-2"])
            self.assertEqual([(f["p_job_id"], f["p_status"]) for f in self.finishes()], [("job-2", "succeeded")], run)

        def start_fails_the_job(run, reset):
            self.assertEqual(self.finishes(), [{
                "p_job_id": "job-1", "p_status": "failed", "p_result_summary": None,
                "p_error": "worker could not start the job: rpc start_job: " + self.error_sending(start) + LOST}])
            self.assertNotIn("job was cancelled before it started", run.stdout)

        def events_batch_is_dropped(run, reset):
            count = len(json.loads(reset["body"]))
            self.assertIn(f"failed to record {count} event(s): insert job_events: "
                          + self.error_sending("/rest/v1/job_events") + LOST + " job=job-1", run.stdout)
            self.assertEqual(self.finishes()[0]["p_status"], "succeeded")
            # The backend holds the dropped batch once, like every other row.
            events = self.events()
            self.assertEqual(len(events), len({repr(sorted(e.items())) for e in events}), events)

        def artifact_row_fails_the_job(run, reset):
            self.assertEqual(len(self.rows()), 1, self.rows())
            self.assertEqual(self.finishes()[0]["p_status"], "failed")
            self.assertEqual(self.finishes()[0]["p_error"],
                             "insert job_artifacts: " + self.error_sending("/rest/v1/job_artifacts") + LOST)

        def upload_fails_the_job(run, reset):
            path = reset["path"]
            self.assertEqual(self.fake.scenario()["objects"], {path[len("/storage/v1/object/"):]: OUTPUT.encode()})
            object_path = path[len(BUCKET_PATH):]
            self.assertEqual(self.finishes()[0]["p_error"], f"upload output part.step: upload {object_path}: "
                             + self.error_sending(path) + LOST)
            self.assertEqual(self.rows(), [])

        def finish_is_retried_by_its_rule(run, reset):
            self.assertIn("finish_job failed: rpc finish_job: " + self.error_sending(finish) + LOST
                          + " job=job-1 attempt=1", run.stdout)
            self.assertEqual(len(self.finishes()), 2)

        cases = [
            # (what, routes, later copies sent by the caller's own rule, outcome)
            ("claim_next_job", [reset_route(claim, json=JOB), rpc_route("claim_next_job", json_body=NEXT_JOB)],
             1, claim_is_polled_again),
            # A second copy would find the job already started.
            ("start_job", [rpc_route("claim_next_job", json_body=JOB), reset_route(start),
                           api_failure("start_job", 400, "P0002", "job is not claimed")], 0, start_fails_the_job),
            ("job_events insert", [rpc_route("claim_next_job", json_body=JOB), reset_route("/rest/v1/job_events")],
             0, events_batch_is_dropped),
            ("job_artifacts insert", [rpc_route("claim_next_job", json_body=JOB),
                                      reset_route("/rest/v1/job_artifacts")], 0, artifact_row_fails_the_job),
            ("output upload", [rpc_route("claim_next_job", json_body=JOB), reset_route(prefix=BUCKET_PATH)],
             0, upload_fails_the_job),
            ("finish_job", [rpc_route("claim_next_job", json_body=JOB), reset_route(finish)],
             1, finish_is_retried_by_its_rule),
        ]
        for what, routes, later_copies, outcome in cases:
            with self.subTest(what):
                self.fresh_backend()
                run = self.run_job(routes)
                requests = self.fake.requests()
                resets = [i for i, r in enumerate(requests) if r.get("reset")]
                self.assertEqual(len(resets), 1, run)
                reset = requests[resets[0]]
                # On a kept-alive connection: the one a resend would follow.
                self.assertTrue(reset["reused"])
                copies = [r for r in requests[resets[0] + 1:] if same_request(r, reset)]
                self.assertEqual(len(copies), later_copies, run)
                for copy in copies:
                    self.assertGreaterEqual(copy["time"] - reset["time"], CALLER_WAIT)
                outcome(run, reset)
                self.assertEqual(self.calls()[-1], ("worker_heartbeat", {"p_status": "offline"}))

    def test_redirect_that_would_change_the_request(self):
        moved_away = "/relocated"
        targets = [("upload", {"path_prefix": BUCKET_PATH}),
                   ("job_artifacts insert", {"path": "/rest/v1/job_artifacts"})]
        # 301-303 send to a place that answers anything with 200, so a
        # request turned into a GET there would pass for a success; 307 and
        # 308 send to the same path under another query, which the backend
        # handles as its own.
        cases = [(status, moved_away + "{path}") for status in (301, 302, 303)]
        cases += [(status, "{path}?relocated=1") for status in (307, 308)]
        for what, match in targets:
            for status, location in cases:
                with self.subTest(what=what, status=status):
                    self.fresh_backend()
                    run = self.run_job([
                        rpc_route("claim_next_job", json_body=JOB),
                        dict(match, method="POST", query="", status=status, headers={"Location": location}),
                        {"path_prefix": moved_away + "/", "status": 200, "json": {}, "times": None},
                    ])
                    posts = [r for r in self.fake.requests() if r["method"] == "POST" and r["path"].startswith(
                        match.get("path_prefix") or match.get("path"))]
                    redirected = posts[0]
                    place = location.replace("{path}", redirected["path"])
                    finish = self.finishes()[0]
                    # No row names an object that storage never received.
                    objects = self.fake.scenario()["objects"]
                    for row in self.rows():
                        self.assertIn("job-artifacts/" + row["storage_path"], objects)
                    if status in (307, 308):
                        self.assertEqual(finish["p_status"], "succeeded", run)
                        self.assertEqual(len(posts), 2, posts)
                        self.assertEqual(posts[1]["query"], "relocated=1")
                        self.assertEqual(posts[1]["body"], redirected["body"])
                        self.assertEqual(posts[1]["headers"]["content-type"], redirected["headers"]["content-type"])
                        self.assertEqual(len(self.rows()), 1)
                    else:
                        self.assertEqual(finish["p_status"], "failed", run)
                        self.assertEqual(len(posts), 1, posts)
                        self.assertEqual([r for r in self.fake.requests() if r["path"].startswith(moved_away)], [])
                        self.assertEqual(self.rows(), [])
                        self.assertIn(self.error_sending(redirected["path"])
                                      + f"redirect {status} to {place} not followed for POST with a body",
                                      finish["p_error"])


if __name__ == "__main__":
    unittest.main()

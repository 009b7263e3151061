"""An agent that puts a link in the place of its `outputs` folder, or of the
report in it: whatever the link leads to is neither uploaded nor taken for
the job's model, and the worker writes nothing through it."""

import os
import unittest

from builtin.test_builtin_archives import BuiltinArchiveCase, WRITE_STEP
from worker.test_run import RunCase, chunk

END = {"result": {"stopReason": "end_turn"}}
DXF = b"0\nEOF\n"
NO_OUTPUTS = "WARN korvane_worker::runner: no outputs: outputs is not a folder of the workspace (link) job=%s"


def listing(folder):
    """Every name in `folder` with the content of the regular files."""
    found = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            found[name] = "-> " + os.readlink(path)
        else:
            with open(path) as f:
                found[name] = f.read()
    return found


class LinkedOutputsCase:
    def elsewhere(self, files):
        """A folder outside the workspace holding `files` (name: text)."""
        folder = os.path.join(self.root, "elsewhere")
        os.makedirs(folder)
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        return folder

    def output_rows(self):
        return [r for r in self.fake.scenario()["tables"]["job_artifacts"] if r["kind"] == "output"]

    def uploads(self):
        return [r["path"] for r in self.fake.requests() if r["path"].startswith("/storage/") and "/output/" in r["path"]]


class LinkedOutputs(LinkedOutputsCase, RunCase):
    def test_a_link_in_the_place_of_outputs_uploads_nothing_of_where_it_leads(self):
        elsewhere = self.elsewhere({"id_rsa": "-----BEGIN OPENSSH PRIVATE KEY-----\n"})
        self.agent([{"link": {"path": "outputs", "target": elsewhere}}, chunk("Done."), END])
        self.queue_job()
        run = self.run_once()
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.calls("finish_job")[0][1], {
            "p_job_id": "job-1", "p_status": "succeeded", "p_result_summary": "Done.", "p_error": None})
        self.assertEqual(self.output_rows(), [])
        self.assertEqual(self.uploads(), [])
        self.assertNotIn("outputs_uploaded", self.event_codes())
        self.assertEqual(run.stdout.count(NO_OUTPUTS % "job-1"), 1, run.stdout)
        self.assertEqual(listing(elsewhere), {"id_rsa": "-----BEGIN OPENSSH PRIVATE KEY-----\n"})


class LinkedBuiltinOutputs(LinkedOutputsCase, BuiltinArchiveCase):
    def test_a_model_where_a_link_in_the_place_of_outputs_leads_is_no_model(self):
        elsewhere = self.elsewhere({"model.step": "ISO-10303-21;"})
        self.agent([{"link": {"path": "outputs", "target": elsewhere}}, chunk("Modelled."), END])
        finish, run = self.run_job_on("job-1", "plate.dxf", DXF)
        self.assertEqual(finish["p_status"], "failed", (finish, run))
        self.assertEqual(finish["p_error"], "The agent finished without producing a STEP model.")
        codes = [(e.get("payload") or {}).get("code") for e in self.events() if e["kind"] == "error"]
        self.assertIn("no_step_output", codes)
        self.assertNotIn("models_ready", self.event_codes())
        self.assertEqual(self.output_rows(), [])
        self.assertEqual(self.uploads(), [])
        self.assertEqual(run.stdout.count(NO_OUTPUTS % "job-1"), 1, run.stdout)
        self.assertEqual(listing(elsewhere), {"model.step": "ISO-10303-21;"})

    def test_a_report_link_is_left_as_it_is_and_nothing_is_written_through_it(self):
        cases = [("to a file outside", True), ("dangling", False)]
        for number, (what, target_there) in enumerate(cases):
            with self.subTest(what):
                job_id = "job-%d" % number
                elsewhere = os.path.join(self.root, "elsewhere-%d" % number)
                os.makedirs(elsewhere)
                target = os.path.join(elsewhere, "planted.md")
                if target_there:
                    with open(target, "w") as f:
                        f.write("theirs")
                self.agent([WRITE_STEP, {"link": {"path": "outputs/report.md", "target": target}},
                            chunk("Modelled."), END])
                finish, run = self.run_job_on(job_id, "plate.dxf", DXF)
                self.assertEqual(finish["p_status"], "succeeded", (finish, run))
                self.assertEqual(listing(elsewhere), {"planted.md": "theirs"} if target_there else {})
                outputs = os.path.join(self.work, job_id, "outputs")
                self.assertEqual(os.readlink(os.path.join(outputs, "report.md")), target)
                self.assertEqual([r["name"] for r in self.output_rows() if r["job_id"] == job_id], ["plate.step"])


if __name__ == "__main__":
    unittest.main()

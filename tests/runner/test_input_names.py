"""An input file that the file system cannot take under its name fails the
job with an error that names the file."""

import unittest

from worker.test_run import JOB, RunCase

# Most file systems allow 255 bytes in one name.
LONG_NAME = "d" * 296 + ".dxf"


class InputNames(RunCase):
    def test_a_name_too_long_for_the_file_system_is_named_in_the_error(self):
        scenario = self.fake.scenario()
        scenario["tables"]["job_artifacts"].append({
            "job_id": JOB["id"], "kind": "input", "name": LONG_NAME, "storage_path": "job-1/input/long",
            "created_at": "2026-01-01T00:00:00Z"})
        scenario["objects"]["job-artifacts/job-1/input/long"] = "0\nEOF\n"
        self.queue_job()
        run = self.run_once()
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.calls("finish_job")[0][1], {
            "p_job_id": JOB["id"], "p_status": "failed", "p_result_summary": None,
            "p_error": "write input " + LONG_NAME + ": File name too long"})


if __name__ == "__main__":
    unittest.main()

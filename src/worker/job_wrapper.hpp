// The job wrapper around the runner: the job's event log, the runner
// awaited in place, every failure turned into an outcome, and the clean-up
// after every run (transcripts, workspace, the last flush of events).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/job_event_log.hpp"
#include "runner/job_runner.hpp"
#include "supabase/client.hpp"
#include "supabase/records.hpp"
#include "util/async/cancellation.hpp"
#include "util/error.hpp"
#include "worker/worker_context.hpp"

namespace korvane {

// The event log of one job: progress mode for a built-in agent's job, the
// workspace and its canonical form hidden as paths, the context's HOME
// hidden as "~", written with the client under the job id, recording on,
// its batches bounded in memory as the context says.
JobEventLog job_event_log(const Job& job, const std::filesystem::path& workspace, const WorkerContext& context,
                          std::shared_ptr<SupabaseClient> client);

// Longest file name the file systems we run on allow (NAME_MAX), in bytes.
inline constexpr std::size_t kMaxJobIdBytes = 255;

// A job's id becomes its workspace's folder name under the work root, so it
// must be one plain file-name component (not empty, ".", "..", no "/" or NUL,
// not longer than a file name) and not the worker's own engine-status folder;
// otherwise the error names the id.
Status check_job_id(std::string_view id);

// The outcome of a run that failed: Cancelled when the job token was
// cancelled, else Failed with the job's failure text and `summary`.
JobOutcome outcome_of_failed_run(const Error& error, bool cancelled, std::optional<std::string> summary);

// A run's outcome, and the failure by which the disk under the work root
// refused the job's files (full, over quota, read-only: refuses_new_data),
// when the run ended with one. The next job would meet the same disk.
struct JobRun {
  JobOutcome outcome;
  std::optional<Error> work_root_refusal;
};

// The failure of a job during which an allocation failed.
inline constexpr const char* kOutOfMemoryError = "the worker ran out of memory";

// Runs the job and cleans up after it; never fails. The workspace is gone
// (unless keep_workspaces) before this returns. A job whose id fails
// check_job_id fails before anything on disk is touched for it.
Task<JobRun> execute_job(std::shared_ptr<SupabaseClient> client, WorkerContext& context, Job job,
                         CancellationToken job_token);

}  // namespace korvane

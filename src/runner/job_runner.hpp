// The job runner: one claimed job through its workspace to an outcome. The
// phases run strictly in order: workspace and input download, prompt with
// engine and agent start, the prompt run under the job's cancellation and
// time limit, the outcome decision, and the upload of what the agent left in
// `outputs`. Every milestone is written to job_events before the next step.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <variant>

#include "events/job_event_log.hpp"
#include "runner/runner_context.hpp"
#include "util/log_targets.hpp"
#include "supabase/client.hpp"
#include "supabase/records.hpp"
#include "util/async/cancellation.hpp"
#include "util/result.hpp"

namespace korvane {

// The agent ended its turn normally (and a built-in job left a STEP model);
// the outputs were uploaded.
struct JobSucceeded {
  std::optional<std::string> summary;
};
// The run worked but the job did not: time-out, early stop or no STEP model;
// the outputs were still uploaded.
struct JobFailed {
  std::string error;
  std::optional<std::string> summary;
};
// The job token was found cancelled while the prompt ran; nothing uploaded,
// the job's event recording is off.
struct JobCancelled {};

using JobOutcome = std::variant<JobSucceeded, JobFailed, JobCancelled>;

// Runs one job in `workspace` (<work root>/<job id>, not canonical). `events`
// is the job's event log, written under the job's id; the token is
// only read, and only while the prompt runs. An error leaves the run as the
// failing phase reported it; the caller turns it into an outcome. Every
// session the agent opened is added to `session_ids`, however the run ended,
// for the caller to remove what the agent kept of it.
Task<Result<JobOutcome>> run_job(std::filesystem::path workspace, std::shared_ptr<SupabaseClient> client,
                                 RunnerContext& context, const Job& job, JobEventLog& events,
                                 CancellationToken job_token, std::vector<std::string>& session_ids);

}  // namespace korvane

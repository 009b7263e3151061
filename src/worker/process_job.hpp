// One claimed job from start_job to its report: the job is started, its
// cancellation watcher armed, the job wrapper awaited in place, and the
// outcome reported with finish_job (unless its owner cancelled it).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runner/job_runner.hpp"
#include "supabase/client.hpp"
#include "supabase/jobs.hpp"
#include "util/async/cancellation.hpp"
#include "util/log.hpp"
#include "worker/worker_context.hpp"

namespace korvane {

inline constexpr const char* kShutDownError = "the worker was shut down while the job was running";
inline constexpr const char* kCouldNotStartPrefix = "worker could not start the job: ";

// How an outcome is logged and reported; no report for a job its owner
// cancelled, which the backend already knows about.
struct OutcomeReport {
  log::Level level;
  std::string line;
  std::optional<FinishReport> finish;
};
OutcomeReport outcome_report(const JobOutcome& outcome, bool aborted);

// Never fails; every failure is logged or reported to the backend. Gives
// the job wrapper's work_root_refusal, for the claim loop to act on.
Task<std::optional<Error>> process_job(std::shared_ptr<SupabaseClient> client, WorkerContext& ctx, Job job,
                                       CancellationToken abort_token);

}  // namespace korvane

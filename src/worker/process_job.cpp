// GCC 12 pairs Asio's coroutine-frame allocator with the sized global
// delete in this file and warns although the frame's own operator delete
// is the one called.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "worker/process_job.hpp"

#include <variant>

#include "worker/job_wrapper.hpp"
#include "worker/worker_rules.hpp"
#include "worker/worker_tasks.hpp"

namespace korvane {

OutcomeReport outcome_report(const JobOutcome& outcome, bool aborted) {
  if (const auto* ok = std::get_if<JobSucceeded>(&outcome)) {
    return {log::Level::Info, "succeeded", FinishReport{"succeeded", ok->summary, std::nullopt}};
  }
  if (const auto* failed = std::get_if<JobFailed>(&outcome)) {
    return {log::Level::Warn, "failed: " + failed->error, FinishReport{"failed", failed->summary, failed->error}};
  }
  if (aborted) {
    return {log::Level::Warn, "aborted by worker shutdown", FinishReport{"failed", std::nullopt, kShutDownError}};
  }
  return {log::Level::Info, "cancelled by its owner", std::nullopt};
}

Task<std::optional<Error>> process_job(std::shared_ptr<SupabaseClient> client, WorkerContext& ctx, Job job,
                                       CancellationToken abort_token) {
  const log::Fields job_field{{"job", job.id}};
  log::info(kWorkerTarget, "claimed '" + job.title + "'", job_field);

  Status started = co_await start_job(*client, job.id);
  if (!started.ok()) {
    if (is_job_inactive(started.error())) {
      log::info(kWorkerTarget, "job was cancelled before it started", job_field);
      co_return std::nullopt;
    }
    std::string chain = started.error().one_line();
    log::error(kWorkerTarget, "start_job failed: " + chain, job_field);
    co_await finish_job_with_retry(client, job.id, "failed", std::nullopt, kCouldNotStartPrefix + chain);
    co_return std::nullopt;
  }

  CancellationToken job_token;
  bool aborted = false;
  // The watcher has ended when the scope returns, so the flag is read after
  // its last write; it sets the flag before cancelling the job token, so an
  // abort is never missed here.
  JobRun run = co_await with_task_scope([&](TaskScope& scope) {
    scope.spawn(watch_job_cancellation(job.id, client, job_token, abort_token, aborted));
    return execute_job(client, ctx, job, job_token);
  });
  const JobOutcome& outcome = run.outcome;
  OutcomeReport report = outcome_report(outcome, aborted);
  log::record(report.level, kWorkerTarget, report.line, job_field);
  if (report.finish) {
    co_await finish_job_with_retry(client, job.id, report.finish->status, report.finish->summary,
                                   report.finish->error);
  }
  co_return std::move(run.work_root_refusal);
}

}  // namespace korvane

#include "worker/process_job.hpp"

#include <atomic>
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
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  JoinHandle watcher = spawn_task(ex, watch_job_cancellation(job.id, client, job_token, abort_token, aborted));

  JobRun run = co_await execute_job(client, ctx, job, job_token);
  const JobOutcome& outcome = run.outcome;

  // The watcher is told to stop before the flag is read; it sets the flag
  // before cancelling the job token, so an abort is never missed here.
  watcher.cancel();
  co_await watcher.join();
  OutcomeReport report = outcome_report(outcome, aborted->load(std::memory_order_seq_cst));
  log::record(report.level, kWorkerTarget, report.line, job_field);
  if (report.finish) {
    co_await finish_job_with_retry(client, job.id, report.finish->status, report.finish->summary,
                                   report.finish->error);
  }
  co_return std::move(run.work_root_refusal);
}

}  // namespace korvane

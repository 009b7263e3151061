// GCC 12 pairs Asio's coroutine-frame allocator with the sized global
// delete in this file and warns although the frame's own operator delete
// is the one called.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "worker/job_wrapper.hpp"

#include <new>
#include <system_error>

#include "engine_status/agent_leftovers.hpp"
#include "events/coded_error.hpp"
#include "events/job_event_log.hpp"
#include "events/job_event.hpp"
#include "platform/spill_buffer.hpp"
#include "util/blocking_fs.hpp"
#include "util/log_targets.hpp"
#include "util/json/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "worker/engine_refresh.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Unlike the runner's own removal this one must notice a workspace that is
// already gone, which remove_tree reports as success. The flag tells that case
// apart: nothing is left behind then, so it is not worth a warning.
struct Removal {
  Status status;
  bool was_missing = false;
};

Task<Removal> remove_workspace(fs::path workspace) {
  Removal removal;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(workspace, ec))) {
    removal.status = fs_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    removal.was_missing = true;
    co_return removal;
  }
  // GCC 12 mishandles co_await inside a braced initialiser.
  Status removed = co_await remove_tree(std::move(workspace));
  removal.status = std::move(removed);
  co_return removal;
}

// An exception that escapes the job's run fails that job like any error,
// instead of ending the worker with the job left claimed: a job that needs
// more memory than the worker can have (what it had allocated is freed as its
// run unwinds), a bug, a library call that throws. Cancellation is passed on.
Task<Result<JobOutcome>> run_job_or_fail(fs::path workspace, std::shared_ptr<SupabaseClient> client,
                                         RunnerContext& context, const Job& job, JobEventLog& events,
                                         CancellationToken job_token, std::vector<std::string>& session_ids) {
  std::exception_ptr escaped;
  try {
    co_return co_await run_job(std::move(workspace), std::move(client), context, job, events, std::move(job_token),
                               session_ids);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    escaped = std::current_exception();
  } catch (...) {
    escaped = std::current_exception();
  }
  try {
    std::rethrow_exception(escaped);
  } catch (const std::bad_alloc&) {
    co_return Error(kOutOfMemoryError);
  } catch (const std::exception& e) {
    co_return Error(std::string("internal error: ") + e.what());
  } catch (...) {
    co_return Error("internal error: an unknown exception");
  }
}

}  // namespace

Status check_job_id(std::string_view id) {
  const std::string shown = Json(utf8_lossy(id)).dump();
  if (id == kEngineStatusDir) return Error("job id " + shown + " names the worker's engine-status folder");
  const bool plain = !id.empty() && id != "." && id != ".." && id.size() <= kMaxJobIdBytes &&
                     id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
  if (!plain) return Error("job id " + shown + " is not a plain file name");
  return {};
}

JobEventLog job_event_log(const Job& job, const fs::path& workspace, const WorkerContext& context,
                          std::shared_ptr<SupabaseClient> client) {
  const fs::path& work_root = context.work_root;
  std::error_code ec;
  fs::path canonical_root = fs::canonical(work_root, ec);
  if (ec) canonical_root = work_root;
  EventTranslator t = new_event_translator(job.builtin_agent.has_value(),
                                           {path_text(workspace), path_text(canonical_root / job.id)});
  set_home_to_hide(t, context.host.home);
  return JobEventLog(std::move(t), std::move(client), job.id, context.event_batch_memory,
                     temp_directory(context.host.tmpdir));
}

JobOutcome outcome_of_failed_run(const Error& error, bool cancelled, std::optional<std::string> summary) {
  if (cancelled) return JobCancelled{};
  return JobFailed{job_failure_text(error), std::move(summary)};
}

Task<JobRun> execute_job(std::shared_ptr<SupabaseClient> client, WorkerContext& context, Job job,
                         CancellationToken job_token) {
  if (Status id_ok = check_job_id(job.id); !id_ok) {
    // No workspace path exists for such an id, so no path hiding either:
    // only the failure is recorded.
    JobEventLog events(new_event_translator(job.builtin_agent.has_value(), {}), client, job.id,
                       context.event_batch_memory, temp_directory(context.host.tmpdir));
    co_await events.record(error_event(id_ok.error()));
    co_return JobRun{outcome_of_failed_run(id_ok.error(), false, std::nullopt), std::nullopt};
  }

  const fs::path workspace = context.work_root / job.id;
  JobEventLog events = job_event_log(job, workspace, context, client);

  std::vector<std::string> session_ids;
  const RunStart began = RunStart::now();
  Result<JobOutcome> ran = co_await run_job_or_fail(workspace, client, context, job, events, job_token, session_ids);
  JobRun run{JobCancelled{}, std::nullopt};
  if (ran.ok()) {
    run.outcome = std::move(ran).value();
  } else if (job_token.is_cancelled()) {
    run.outcome = JobCancelled{};
  } else {
    const Error& error = ran.error();
    co_await events.record(error_event(error));
    run.outcome = outcome_of_failed_run(error, false, events.summary());
    if (refuses_new_data(error)) run.work_root_refusal = error;
  }

  remove_agent_leftovers(workspace, session_ids, context.agents.engine_homes, began);
  if (!context.keep_workspaces) {
    Removal removed = co_await remove_workspace(workspace);
    if (removed.status.ok()) {
      co_await events.record(workspace_removed_event());
    } else {
      // A folder that stays behind fills the disk over weeks: the operator must see it.
      const std::string line = "could not remove " + path_text(workspace) + ": " + removed.status.error().one_line();
      if (removed.was_missing) {
        log::debug(kRunnerTarget, line);
      } else {
        log::warn(kRunnerTarget, line);
      }
    }
  }
  co_await events.flush();
  co_return run;
}

}  // namespace korvane

// The `run` subcommand: start-up, the claim loop and the orderly stop.

// GCC 12 pairs Asio's coroutine-frame allocator with the sized global
// delete in this file and warns although the frame's own operator delete
// is the one called.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "worker/run_worker.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acp/engines.hpp"
#include "builtin/builtin_agents.hpp"
#include "builtin/host_tools.hpp"
#include "config/settings.hpp"
#include "supabase/client.hpp"
#include "supabase/workers.hpp"
#include "util/blocking_fs.hpp"
#include "util/log.hpp"
#include "worker/engine_refresh.hpp"
#include "worker/process_job.hpp"
#include "worker/worker_context.hpp"
#include "worker/worker_rules.hpp"
#include "worker/worker_tasks.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> engine_ids(const std::vector<Engine>& engines) {
  std::vector<std::string> ids;
  for (const auto& e : engines) ids.push_back(e.id);
  return ids;
}

// Ends when `wait` has passed or the drain token is cancelled, whichever
// comes first; the loop tests the token itself afterwards.
Task<void> claim_wait_select(Clock::duration wait, const CancellationToken& drain) {
  co_await with_deadline(drain.cancelled(), wait);
}

// The loop state beside the context: what decides when to claim, wait and
// refresh.
struct ClaimLoop {
  std::shared_ptr<SupabaseClient> client;
  WorkerContext& ctx;
  CancellationToken drain;
  CancellationToken abort;
  WorkerTimings timings;
  bool once;
  std::optional<Clock::time_point> next_engine_status_at;
  Seconds poll_delay;
  // Set when a job failed because the disk refused its files: claiming on
  // would only fail every job in the queue the same way.
  bool work_root_refused = false;

  // Waits with the claim back-off, then checks whether the work root takes
  // data again; true once it does.
  Task<bool> work_root_recovered() {
    poll_delay = claim_backoff(poll_delay);
    co_await claim_wait_select(poll_delay, drain);
    if (drain.is_cancelled()) co_return false;
    Status probe = co_await probe_writable(ctx.work_root);
    if (!probe.ok()) {
      log::debug(kWorkerTarget, "the work root " + path_text(ctx.work_root) +
                                    " still cannot hold a job: " + probe.error().one_line());
      co_return false;
    }
    poll_delay = timings.poll_interval;
    log::info(kWorkerTarget, "the work root " + path_text(ctx.work_root) + " takes files again; taking jobs");
    co_return true;
  }

  Task<void> run() {
    for (;;) {
      if (drain.is_cancelled()) co_return;
      if (work_root_refused) {
        if (!co_await work_root_recovered()) continue;
        work_root_refused = false;
      }
      if (timings.engine_status_interval && next_engine_status_at && Clock::now() >= *next_engine_status_at) {
        // The first Ctrl-C cuts a refresh short as well: a refresh is no job
        // to finish, and what it learns serves only claims that a draining
        // worker no longer makes.
        co_await refresh_engine_status(client, ctx, drain);
        next_engine_status_at = Clock::now() + *timings.engine_status_interval;
        if (drain.is_cancelled()) continue;  // stop without a claim
      }
      std::vector<std::string> engines = engine_ids(logged_in_engines(ctx.engines, ctx.unsubscribed_engines));
      if (engines.empty()) {
        log::warn(kWorkerTarget, "no engine is logged in to a subscription; not taking jobs");
        co_await claim_wait_select(no_engine_wait(timings.poll_interval), drain);
        if (timings.engine_status_interval) next_engine_status_at = Clock::now();
        continue;
      }
      std::vector<std::string> agents = co_await ready_builtin_agents(ctx.host_tools);
      auto claimed = co_await claim_unless_stopped(client, std::move(engines), std::move(agents), drain);
      if (!claimed.ok()) {
        log::warn(kWorkerTarget, "claim failed: " + claimed.error().one_line());
        poll_delay = claim_backoff(poll_delay);
        co_await claim_wait_select(poll_delay, drain);
        continue;
      }
      poll_delay = timings.poll_interval;
      if (!claimed.value()) {
        co_await claim_wait_select(poll_delay, drain);
        continue;
      }
      std::optional<Error> refusal = co_await process_job(client, ctx, std::move(*claimed.value()), abort);
      if (once) co_return;
      if (refusal) {
        log::warn(kWorkerTarget, "the work root " + path_text(ctx.work_root) + " cannot hold a job: " +
                                     refusal->one_line() + "; taking no job until a file can be written there");
        work_root_refused = true;
      }
      if (next_engine_status_at) next_engine_status_at = Clock::now();
    }
  }
};

}  // namespace

Task<Status> run_worker(ConnectionArgs connection_args, EngineArgs engine_args, WorkerArgs worker_args,
                        ToolArgs tool_args, bool once, const ProcessSettings& settings) {
  KV_CO_TRY(std::vector<Engine> engines, build_engines(engine_args.engines, settings.environment));
  KV_CO_TRY(HostTools host_tools, host_tools_from_args(tool_args, settings.host, settings.environment));
  std::vector<std::string> ready_agents = co_await ready_builtin_agents(host_tools);
  if (!host_tools.mcp_servers.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, server] : host_tools.mcp_servers) names.push_back(name);
    log::info(kWorkerTarget, "MCP servers for agents: " + join(names, ", "));
  }
  KV_CO_TRY(std::filesystem::path root, work_root(worker_args.work_dir, settings.host.home));
  Status made = co_await create_dirs(root);
  if (!made.ok()) co_return std::move(made).error().context("create work dir " + root.string());
  KV_CO_TRY(std::shared_ptr<SupabaseClient> client,
            co_await connect(connection_args.supabase_url, connection_args.publishable_key, connection_args.email,
                             connection_args.password));

  const std::vector<std::string> ids = engine_ids(engines);
  KV_CO_TRY(WorkerRow row, co_await register_worker(*client, worker_name(worker_args.name), ids, ready_agents));
  log::info(kWorkerTarget, "registered as '" + row.name + "' with engines " + join(ids, ", "), {{"worker", row.id}});

  const WorkerTimings timings = worker_timings(worker_args);
  RunnerConfig runner;
  runner.host_tools = std::move(host_tools);
  runner.engines = std::move(engines);
  runner.job_timeout = timings.job_timeout;
  runner.permission_policy = engine_args.permission_policy;
  runner.agents = settings.agents;
  WorkerContext ctx(WorkerConfig{std::move(runner),
                                 WorkspaceConfig{root, worker_args.keep_workspaces, settings.host,
                                                 settings.event_batch_memory}});

  CancellationToken drain, abort;
  auto ex = co_await asio::this_coro::executor;
  JoinHandle signal_watch = spawn_task(ex, watch_signals(drain, abort));
  JoinHandle heartbeat = spawn_task(ex, heartbeat_loop(timings.heartbeat_interval, client, drain));

  ClaimLoop loop{client, ctx, drain, abort, timings, once, std::nullopt, timings.poll_interval};
  if (timings.engine_status_interval) loop.next_engine_status_at = Clock::now();
  co_await loop.run();

  // Waited for, so no heartbeat of the task can reach the backend after
  // the "offline" one.
  heartbeat.cancel();
  try {
    co_await heartbeat.join();
  } catch (const std::exception& e) {
    // A fault of the heartbeat task is a bug; the stop still ends in order.
    log::error(kWorkerTarget, std::string("the heartbeat task failed: ") + e.what());
  }
  Status last = co_await mark_offline(client);
  if (!last.ok()) log::warn(kWorkerTarget, "could not mark worker offline: " + last.error().one_line());
  log::info(kWorkerTarget, "worker stopped");
  co_await signal_watch.stop();
  co_return Status();
}

}  // namespace korvane

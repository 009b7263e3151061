#include "worker/engine_refresh.hpp"

#include "engine_status/usage_probe.hpp"
#include "supabase/workers.hpp"
#include "util/log.hpp"
#include "worker/worker_rules.hpp"

namespace korvane {

std::filesystem::path engine_probe_dir(const std::filesystem::path& work_root, const std::string& engine_id) {
  return work_root / kEngineStatusDir / engine_id;
}

namespace {

template <class T>
Task<std::optional<T>> as_optional(Task<T> step) {
  co_return co_await std::move(step);
}

// The step's value, or none when `stop` is cancelled first; the step is
// then abandoned where it stands.
template <class T>
Task<std::optional<T>> unless_stopped(Task<T> step, const CancellationToken& stop) {
  return unless(as_optional(std::move(step)), stop.cancelled(), [] { return std::optional<T>(); });
}

void log_stopped_at(const Engine& engine) {
  log::info(kWorkerTarget, "stopped the engine status refresh at engine " + engine.id);
}

}  // namespace

void note_engine_status(UnsubscribedEngines& unsubscribed, const std::string& engine_id, const EngineStatus& status) {
  if (reports_no_subscription(status)) {
    unsubscribed.insert(engine_id);
  } else {
    unsubscribed.erase(engine_id);
  }
}

Task<void> refresh_engine_status(std::shared_ptr<SupabaseClient> client, WorkerContext& ctx, CancellationToken stop) {
  for (const Engine& engine : ctx.engines) {
    auto status = co_await query_engine_usage(engine.command, engine_probe_dir(ctx.work_root, engine.id),
                                              ctx.permission_policy, ctx.agents, {}, stop);
    // Tested before the result: a probe that ended as the stop came is not
    // published either, so nothing of the refresh can follow the worker's
    // last heartbeat.
    if (stop.is_cancelled()) {
      log_stopped_at(engine);
      co_return;
    }
    if (!status.ok()) {
      log::warn(kWorkerTarget, "could not read the usage of engine " + engine.id + ": " + status.error().one_line());
      continue;
    }
    log::info(kWorkerTarget, "engine " + engine.id + " subscription: " + engine_status_summary(status.value()));
    note_engine_status(ctx.unsubscribed_engines, engine.id, status.value());
    // Abandoning the call ends its transfer; the backend may or may not have
    // stored the report, as with a heartbeat cut short.
    auto published = co_await unless_stopped(
        report_engine_status(*client, engine.id, engine_status_params(status.value())), stop);
    if (!published) {
      log_stopped_at(engine);
      co_return;
    }
    if (!published->ok()) {
      log::warn(kWorkerTarget,
                "could not publish the usage of engine " + engine.id + ": " + published->error().one_line());
    }
  }
}

}  // namespace korvane

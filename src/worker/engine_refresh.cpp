#include "worker/engine_refresh.hpp"

#include "engine_status/usage_probe.hpp"
#include "util/log.hpp"
#include "worker/worker_rules.hpp"

namespace korvane {

std::filesystem::path engine_probe_dir(const std::filesystem::path& work_root, const std::string& engine_id) {
  return work_root / kEngineStatusDir / engine_id;
}

void note_engine_status(UnsubscribedEngines& unsubscribed, const std::string& engine_id, const EngineStatus& status) {
  if (status.subscription && status.subscription->kind == kNoSubscription) {
    unsubscribed.insert(engine_id);
  } else {
    unsubscribed.erase(engine_id);
  }
}

Json engine_report_params(const std::string& engine_id, const EngineStatus& status) {
  Json params = engine_status_params(status);
  params["p_engine"] = engine_id;
  return params;
}

Task<void> refresh_engine_status(std::shared_ptr<SupabaseClient> client, WorkerContext& ctx) {
  for (const Engine& engine : ctx.engines) {
    auto status = co_await query_engine_usage(engine.command, engine_probe_dir(ctx.work_root, engine.id),
                                              ctx.permission_policy);
    if (!status.ok()) {
      log::warn(kWorkerTarget, "could not read the usage of engine " + engine.id + ": " + status.error().one_line());
      continue;
    }
    log::info(kWorkerTarget, "engine " + engine.id + " subscription: " + engine_status_summary(status.value()));
    note_engine_status(ctx.unsubscribed_engines, engine.id, status.value());
    auto published = co_await client->rpc("worker_report_engine_status", engine_report_params(engine.id, status.value()));
    if (!published.ok()) {
      log::warn(kWorkerTarget,
                "could not publish the usage of engine " + engine.id + ": " + published.error().one_line());
    }
  }
}

}  // namespace korvane

#include "worker/worker_rules.hpp"

#include <algorithm>

#include "supabase/replies.hpp"
#include "worker/worker_context.hpp"

namespace korvane {

namespace {

Seconds bounded_secs(std::uint64_t secs, Seconds lower) {
  return std::max(Seconds(static_cast<Seconds::rep>(std::min(secs, kMaxSettingSecs))), lower);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json text_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

WorkerTimings worker_timings(const WorkerArgs& args) {
  WorkerTimings t;
  t.poll_interval = bounded_secs(args.poll_interval_secs, kMinPollInterval);
  t.heartbeat_interval = bounded_secs(args.heartbeat_interval_secs, kMinHeartbeatInterval);
  t.job_timeout = bounded_secs(args.job_timeout_secs, kMinJobTimeout);
  if (args.engine_status_interval_secs != 0) {
    t.engine_status_interval = bounded_secs(args.engine_status_interval_secs, Seconds(1));
  }
  return t;
}

Seconds claim_backoff(Seconds current) { return std::min(current * 2, kMaxClaimBackoff); }

Seconds no_engine_wait(Seconds poll_interval) { return poll_interval * static_cast<Seconds::rep>(kNoEngineWaitPolls); }

Seconds finish_retry_wait(std::uint32_t attempt) { return Seconds(Seconds::rep(1) << attempt); }

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

bool is_job_inactive(const Error& error) {
  const ApiError* api = error.find<ApiError>();
  return api && api->code && *api->code == kJobInactiveCode;
}

std::string build_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

Json register_worker_params(const std::string& name, const std::vector<std::string>& engine_ids,
                            const std::vector<std::string>& builtin_agents) {
  Json capabilities = Json::object();
  capabilities["os"] = build_os();
  capabilities["arch"] = build_arch();
  capabilities["max_concurrent_jobs"] = 1;
  capabilities["builtin_agents"] = text_array(builtin_agents);
  Json params = Json::object();
  params["p_name"] = name;
  params["p_engines"] = text_array(engine_ids);
  params["p_capabilities"] = std::move(capabilities);
  params["p_version"] = kWorkerVersion;
  return params;
}

Json claim_params(const std::vector<std::string>& engine_ids, const std::vector<std::string>& builtin_agents) {
  Json params = Json::object();
  params["p_engines"] = text_array(engine_ids);
  params["p_builtin_agents"] = text_array(builtin_agents);
  return params;
}

Json start_job_params(const std::string& job_id) {
  Json params = Json::object();
  params["p_job_id"] = job_id;
  return params;
}

Json finish_job_params(const std::string& job_id, const std::string& status,
                       const std::optional<std::string>& summary, const std::optional<std::string>& error) {
  Json params = Json::object();
  params["p_job_id"] = job_id;
  params["p_status"] = status;
  params["p_result_summary"] = optional_text(summary);
  params["p_error"] = optional_text(error);
  return params;
}

Json heartbeat_params(bool draining) {
  Json params = Json::object();
  params["p_status"] = draining ? Json("draining") : Json(nullptr);
  return params;
}

Json offline_heartbeat_params() {
  Json params = Json::object();
  params["p_status"] = "offline";
  return params;
}

bool job_cancelled_by_owner(const std::vector<JobStatusRow>& rows) {
  return rows.empty() || rows.front().status == "cancelled";
}

}  // namespace korvane

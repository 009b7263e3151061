/*
 * Reports this worker to the backend through database functions. Plain functions build the
 * argument objects, and the coroutines pass them to rest::rpc or rpc_as. Only registration reads
 * its reply; the heartbeats and the engine report drop theirs, so an empty answer is a success for
 * them.
 */
#include "supabase/workers.hpp"

#include "supabase/rest.hpp"
#include "version.hpp"

namespace korvane {

namespace {

// rpc puts "rpc " before this name in its error context, which must give the same text as
// kHeartbeatContext; change the two together.
constexpr const char* kHeartbeat = "worker_heartbeat";

}  // namespace

// Fixed when the program is built, not asked of the running system. A target that is neither
// Windows nor Apple reports "linux".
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
  capabilities["builtin_agents"] = rest::text_array(builtin_agents);
  Json params = Json::object();
  params["p_name"] = name;
  params["p_engines"] = rest::text_array(engine_ids);
  params["p_capabilities"] = std::move(capabilities);
  params["p_version"] = kVersion;
  return params;
}

Json heartbeat_params(bool draining) {
  Json params = Json::object();
  // The key is sent even when there is no status to report, because PostgREST picks a database
  // function by the names of its arguments.
  params["p_status"] = draining ? Json("draining") : Json(nullptr);
  return params;
}

Json offline_heartbeat_params() {
  Json params = Json::object();
  params["p_status"] = "offline";
  return params;
}

Json engine_report_params(const std::string& engine_id, Json status_params) {
  // Works on its own copy, so the caller's object keeps its content; a "p_engine" already in it is
  // overwritten.
  status_params["p_engine"] = engine_id;
  return status_params;
}

Task<Result<WorkerRow>> register_worker(SupabaseClient& client, std::string name, std::vector<std::string> engine_ids,
                                        std::vector<std::string> builtin_agents) {
  KV_CO_TRY(std::optional<WorkerRow> row,
            co_await rest::rpc_as<WorkerRow>(client, "register_worker",
                                             register_worker_params(name, engine_ids, builtin_agents),
                                             &worker_row_from_value));
  // The row is missing when the reply was null, empty or an object with a null "id". Without a row
  // the worker has no id to go by, so this is an error here though rpc treats it as none.
  if (!row) co_return Error("register_worker returned nothing");
  co_return std::move(*row);
}

Task<Status> worker_heartbeat(SupabaseClient& client, bool draining) {
  KV_CO_CHECK(co_await rest::rpc(client, kHeartbeat, heartbeat_params(draining)));
  co_return Status();
}

Task<Status> offline_heartbeat(SupabaseClient& client) {
  KV_CO_CHECK(co_await rest::rpc(client, kHeartbeat, offline_heartbeat_params()));
  co_return Status();
}

Task<Status> report_engine_status(SupabaseClient& client, std::string engine_id, Json status_params) {
  KV_CO_CHECK(co_await rest::rpc(client, "worker_report_engine_status",
                                 engine_report_params(engine_id, std::move(status_params))));
  co_return Status();
}

}  // namespace korvane

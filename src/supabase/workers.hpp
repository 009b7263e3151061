// The backend's workers: a worker registers itself with what it can run,
// reports that it is alive (and whether it drains or has gone offline), and
// publishes what its engines' subscriptions allow. Each function is one
// request, sent once; when to send it again is the worker loop's rule.
#pragma once

#include <string>
#include <vector>

#include "supabase/client.hpp"
#include "supabase/records.hpp"
#include "util/async/async.hpp"
#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

// The context every failure of a heartbeat carries, for a caller that
// gives up on one of its own accord.
inline constexpr const char* kHeartbeatContext = "rpc worker_heartbeat";

// The operating system and processor the worker reports.
std::string build_os();
std::string build_arch();

Json register_worker_params(const std::string& name, const std::vector<std::string>& engine_ids,
                            const std::vector<std::string>& builtin_agents);
// {"p_status": null} or {"p_status": "draining"}.
Json heartbeat_params(bool draining);
// {"p_status": "offline"}: the last heartbeat, sent at the stop.
Json offline_heartbeat_params();
// The engine's status object (engine_status_params) with "p_engine" added.
Json engine_report_params(const std::string& engine_id, Json status_params);

// The worker's row; a reply with none fails ("register_worker returned nothing").
Task<Result<WorkerRow>> register_worker(SupabaseClient& client, std::string name, std::vector<std::string> engine_ids,
                                        std::vector<std::string> builtin_agents);
Task<Status> worker_heartbeat(SupabaseClient& client, bool draining);
Task<Status> offline_heartbeat(SupabaseClient& client);
Task<Status> report_engine_status(SupabaseClient& client, std::string engine_id, Json status_params);

}  // namespace korvane

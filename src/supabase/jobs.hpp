// The backend's jobs: claiming the next one, starting it, reporting its end,
// and reading its status while it runs. Each function is one request, sent
// once; waiting, retrying and giving up are the worker's to decide.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supabase/client.hpp"
#include "supabase/records.hpp"
#include "util/async/async.hpp"
#include "util/error.hpp"
#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

// The context every failure of claim_next_job carries, for a caller that
// gives up on one of its own accord.
inline constexpr const char* kClaimNextJobContext = "rpc claim_next_job";

// The code by which the backend says a job can no longer start or finish.
inline constexpr const char* kJobInactiveCode = "P0002";
// True when the chain holds an ApiError whose code is exactly "P0002".
bool is_job_inactive(const Error& error);

// What finish_job is told about a job.
struct FinishReport {
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> error;
};

Json claim_params(const std::vector<std::string>& engine_ids, const std::vector<std::string>& builtin_agents);
Json start_job_params(const std::string& job_id);
Json finish_job_params(const std::string& job_id, const FinishReport& report);
// "select=status&id=eq.{}"
std::string job_status_query(std::string_view job_id);

// The next job for these engines and built-in agents, or none when the
// queue holds nothing for them.
Task<Result<std::optional<Job>>> claim_next_job(SupabaseClient& client, std::vector<std::string> engine_ids,
                                                std::vector<std::string> builtin_agents);
Task<Status> start_job(SupabaseClient& client, std::string job_id);
Task<Status> finish_job(SupabaseClient& client, std::string job_id, FinishReport report);
// The job's status rows: none when the job is gone.
Task<Result<std::vector<JobStatusRow>>> select_job_status(SupabaseClient& client, std::string job_id);

}  // namespace korvane

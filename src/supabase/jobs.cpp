/*
 * Turns each job operation into one call of the REST and RPC layer. Plain functions build the
 * parameters and the query without needing a client; the coroutines send them and either convert
 * the reply or keep only its success or failure.
 */
#include "supabase/jobs.hpp"

#include "supabase/percent_encoding.hpp"
#include "supabase/replies.hpp"
#include "supabase/rest.hpp"

namespace korvane {

namespace {

constexpr const char* kJobsTable = "jobs";

// An absent text becomes an explicit JSON null, so finish_job_params sends its key in either case.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// An error without an ApiError, or with one that carries no code, gives false.
bool is_job_inactive(const Error& error) {
  const ApiError* api = error.find<ApiError>();
  return api && api->code && *api->code == kJobInactiveCode;
}

Json claim_params(const std::vector<std::string>& engine_ids, const std::vector<std::string>& builtin_agents) {
  Json params = Json::object();
  params["p_engines"] = rest::text_array(engine_ids);
  params["p_builtin_agents"] = rest::text_array(builtin_agents);
  return params;
}

Json start_job_params(const std::string& job_id) {
  Json params = Json::object();
  params["p_job_id"] = job_id;
  return params;
}

Json finish_job_params(const std::string& job_id, const FinishReport& report) {
  Json params = Json::object();
  params["p_job_id"] = job_id;
  params["p_status"] = report.status;
  params["p_result_summary"] = optional_text(report.summary);
  params["p_error"] = optional_text(report.error);
  return params;
}

// The id is encoded, so "a&b" gives "select=status&id=eq.a%26b" and cannot start a second filter.
std::string job_status_query(std::string_view job_id) { return "select=status&id=eq." + encode_query_value(job_id); }

Task<Result<std::optional<Job>>> claim_next_job(SupabaseClient& client, std::vector<std::string> engine_ids,
                                                std::vector<std::string> builtin_agents) {
  co_return co_await rest::rpc_as<Job>(client, "claim_next_job", claim_params(engine_ids, builtin_agents),
                                       &job_from_value);
}

Task<Status> start_job(SupabaseClient& client, std::string job_id) {
  // Only failure matters here; the value of a successful reply is dropped.
  KV_CO_CHECK(co_await rest::rpc(client, "start_job", start_job_params(job_id)));
  co_return Status();
}

Task<Status> finish_job(SupabaseClient& client, std::string job_id, FinishReport report) {
  KV_CO_CHECK(co_await rest::rpc(client, "finish_job", finish_job_params(job_id, report)));
  co_return Status();
}

Task<Result<std::vector<JobStatusRow>>> select_job_status(SupabaseClient& client, std::string job_id) {
  // Two readers go along, one for JSON text and one for an already decoded value.
  co_return co_await rest::select<std::vector<JobStatusRow>>(client, kJobsTable, job_status_query(job_id),
                                                             &parse_job_status_rows, &job_status_rows_from_value);
}

}  // namespace korvane

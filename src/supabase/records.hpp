// The records the worker reads from the backend's JSON: its rows and replies,
// and a job's options. A record reads from an object by key or from an array
// by position; unknown keys are skipped. A failed read gives
// the reader's own texts ("missing field `id`", "invalid type: null, expected
// a sequence"), which travel into logs and job errors; read from JSON text
// they end with " at line {} column {}".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

// One claimed job: the reply of claim_next_job.
struct Job {
  std::string id;
  std::string title;
  std::string instructions;
  std::optional<std::string> builtin_agent;
  std::optional<std::string> engine;
  Json options;  // null when absent
};

// What a job's options ask for, read from Job::options.
struct JobOptions {
  std::string locale = "zh-CN";  // "en" or "zh-CN", nothing else
  std::optional<std::string> effort;  // as sent; an empty text counts as asked for
};

// Only an object's "effort" (a string) and "locale" (exactly "en" for
// English) count; anything else gives the defaults.
JobOptions read_job_options(const Json& options);

// One input file of a job: a row of job_artifacts.
struct InputArtifact {
  std::string name;
  std::string storage_path;
};

// The reply of register_worker.
struct WorkerRow {
  std::string id;
  std::string name;
};

// One row of the job-status select on jobs.
struct JobStatusRow {
  std::string status;
};

struct TokenUser {
  std::string id;
  Json app_metadata;  // null when absent
};

// The reply of a password sign-in or a token refresh.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  TokenUser user;
};

// The success reply of the register-worker function.
struct Registration {
  std::string email;
  std::string password;
  std::optional<std::string> name;
};


Result<std::vector<InputArtifact>> parse_input_artifacts(std::string_view text);
Result<std::vector<InputArtifact>> input_artifacts_from_value(const Json& value);
Result<std::vector<JobStatusRow>> parse_job_status_rows(std::string_view text);
Result<std::vector<JobStatusRow>> job_status_rows_from_value(const Json& value);
Result<TokenResponse> parse_token_response(std::string_view text);
Result<TokenResponse> token_response_from_value(const Json& value);
Result<TokenUser> token_user_from_value(const Json& value);
Result<Registration> parse_registration(std::string_view text);
Result<Registration> registration_from_value(const Json& value);
Result<Job> job_from_value(const Json& value);
Result<WorkerRow> worker_row_from_value(const Json& value);

}  // namespace korvane

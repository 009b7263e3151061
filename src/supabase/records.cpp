/*
 * Decodes the backend's JSON into typed records. Each record has one reader that lists its fields
 * and their setters for read_record, and that reader serves two inputs: JSON text, which from_text
 * parses into a JsonNode, and a decoded Json value, which node_from_json converts into one. A flag
 * tells the reader which input it has and is handed down unchanged to nested records and list
 * elements. Errors come back as results, except for job options, where unusable input leaves the
 * defaults.
 */
#include "supabase/records.hpp"

#include "util/json/record_reader.hpp"
#include "util/json/record.hpp"

namespace korvane {

namespace {

// app_metadata is taken as whatever JSON arrived; its role is judged later, by check_worker_role.
Result<TokenUser> read_token_user(const JsonNode& node, bool from_text) {
  TokenUser out;
  KV_CHECK(read_record(node, from_text, "struct TokenUser", "struct TokenUser with 2 elements",
                       {{"id", text_into(out.id), true, true}, {"app_metadata", any_into(out.app_metadata), false, false}}));
  return out;
}

Result<TokenResponse> read_token_response(const JsonNode& node, bool from_text) {
  TokenResponse out;
  // The setter holds a reference to `out`, so it may run only while this call lasts. It reads the
  // nested record with the same flag as the outer one.
  auto user = [&out, from_text](const JsonNode& v) -> Status {
    KV_TRY(out.user, read_token_user(v, from_text));
    return {};
  };
  // The setters write straight into `out`, so a failure can leave it half filled; the caller then
  // gets the error and not the record.
  KV_CHECK(read_record(node, from_text, "struct TokenResponse", "struct TokenResponse with 4 elements",
                       {{"access_token", text_into(out.access_token), true, true},
                        {"refresh_token", text_into(out.refresh_token), true, true},
                        {"expires_in", u64_into(out.expires_in), true, true},
                        {"user", user, true, true}}));
  return out;
}

Result<Registration> read_registration(const JsonNode& node, bool from_text) {
  Registration out;
  KV_CHECK(read_record(node, from_text, "struct Registration", "struct Registration with 3 elements",
                       {{"email", text_into(out.email), true, true},
                        {"password", text_into(out.password), true, true},
                        {"name", optional_text_into(out.name), false, true}}));
  return out;
}

// `options` is kept as raw JSON, so an odd option does not fail the job here; read_job_options
// interprets it.
Result<Job> read_job(const JsonNode& node, bool from_text) {
  Job out;
  KV_CHECK(read_record(node, from_text, "struct Job", "struct Job with 6 elements",
                       {{"id", text_into(out.id), true, true},
                        {"title", text_into(out.title), true, true},
                        {"instructions", text_into(out.instructions), true, true},
                        {"builtin_agent", optional_text_into(out.builtin_agent), false, false},
                        {"engine", optional_text_into(out.engine), false, false},
                        {"options", any_into(out.options), false, false}}));
  return out;
}

Result<InputArtifact> read_input_artifact(const JsonNode& node, bool from_text) {
  InputArtifact out;
  KV_CHECK(read_record(node, from_text, "struct InputArtifact", "struct InputArtifact with 2 elements",
                       {{"name", text_into(out.name), true, true},
                        {"storage_path", text_into(out.storage_path), true, true}}));
  return out;
}

Result<WorkerRow> read_worker_row(const JsonNode& node, bool from_text) {
  WorkerRow out;
  KV_CHECK(read_record(node, from_text, "struct WorkerRow", "struct WorkerRow with 2 elements",
                       {{"id", text_into(out.id), true, true}, {"name", text_into(out.name), true, true}}));
  return out;
}

Result<JobStatusRow> read_job_status_row(const JsonNode& node, bool from_text) {
  JobStatusRow out;
  KV_CHECK(read_record(node, from_text, "struct JobStatusRow", "struct JobStatusRow with 1 element",
                       {{"status", text_into(out.status), true, true}}));
  return out;
}

// A plain function pointer: the readers capture nothing, and read_list can take any of them by
// address.
template <class T>
using NodeReader = Result<T> (*)(const JsonNode&, bool);

// A list fails with the first failing element's error, without an index.
template <class T>
Result<std::vector<T>> read_list(const JsonNode& node, bool from_text, NodeReader<T> read) {
  // An empty array is a valid empty list, whereas null or a single object is a type error.
  if (node.kind != JsonNode::Kind::Array) return json_invalid_type(node, "a sequence");
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    KV_TRY(T one, read(item, from_text));
    out.push_back(std::move(one));
  }
  return out;
}

// Reads from JSON text: the value is decoded first, so a wrong type wins
// over what trails it, then only white space may follow.
template <class T, class Read>
Result<T> from_text(std::string_view text, Read read) {
  // Set by the parser to where text follows the value; a line of zero means that nothing does.
  JsonPos rest;
  KV_TRY(JsonNode node, parse_json_node(text, rest));
  KV_TRY(T out, read(node));
  // Read as a list, "[] x" gets this far and fails on the trailing text, while "{} x" has already
  // failed above with the wrong type.
  if (rest.line) return json_error("trailing characters", rest);
  return out;
}

}  // namespace

Result<std::vector<InputArtifact>> parse_input_artifacts(std::string_view text) {
  // The flag is true here and false in the function for values below; the two must match their
  // input, since read_record is told by it where the node came from.
  return from_text<std::vector<InputArtifact>>(
      text, [](const JsonNode& n) { return read_list<InputArtifact>(n, true, &read_input_artifact); });
}

Result<std::vector<InputArtifact>> input_artifacts_from_value(const Json& value) {
  // The temporary node lives until the call returns, which is long enough because the records are
  // returned by value.
  return read_list<InputArtifact>(node_from_json(value), false, &read_input_artifact);
}

Result<std::vector<JobStatusRow>> parse_job_status_rows(std::string_view text) {
  return from_text<std::vector<JobStatusRow>>(
      text, [](const JsonNode& n) { return read_list<JobStatusRow>(n, true, &read_job_status_row); });
}

Result<std::vector<JobStatusRow>> job_status_rows_from_value(const Json& value) {
  return read_list<JobStatusRow>(node_from_json(value), false, &read_job_status_row);
}

Result<TokenResponse> parse_token_response(std::string_view text) {
  return from_text<TokenResponse>(text, [](const JsonNode& n) { return read_token_response(n, true); });
}

Result<TokenResponse> token_response_from_value(const Json& value) {
  return read_token_response(node_from_json(value), false);
}

Result<TokenUser> token_user_from_value(const Json& value) { return read_token_user(node_from_json(value), false); }

Result<Registration> parse_registration(std::string_view text) {
  return from_text<Registration>(text, [](const JsonNode& n) { return read_registration(n, true); });
}

Result<Registration> registration_from_value(const Json& value) {
  return read_registration(node_from_json(value), false);
}

Result<Job> job_from_value(const Json& value) { return read_job(node_from_json(value), false); }

Result<WorkerRow> worker_row_from_value(const Json& value) { return read_worker_row(node_from_json(value), false); }

// Cannot fail: options that are not an object, null included, give the defaults of JobOptions.
JobOptions read_job_options(const Json& options) {
  JobOptions out;
  if (!options.is_object()) return out;
  out.effort = json_string(options, "effort");
  // "en" is the one locale taken over; with "de", or no locale at all, the default stays.
  if (json_string(options, "locale") == std::optional<std::string>("en")) out.locale = "en";
  return out;
}

}  // namespace korvane

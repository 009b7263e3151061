// A backend reply body read by the JSON reader and by every record read from
// JSON text or from a JSON value.
#include "check.hpp"
#include "util/json/record_reader.hpp"
#include "mcp/mcp_config.hpp"
#include "supabase/records.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  JsonPos rest;
  if (auto node = parse_json_node(text, rest); node.ok()) {
    (void)json_unexpected(*node);
    (void)node_to_json(*node);
  }

  auto strict = parse_json_value(text);
  auto plain = parse_json(text);
  if (strict.ok()) {
    // The reader is stricter than the plain parser (depth, repeated keys), never looser.
    fuzz::check(plain.ok(), "text the reader accepts is JSON");
    fuzz::check(*strict == *plain, "the reader and the plain parser agree on the value");
    (void)to_json_text(*strict);
  }

  if (auto quick = parse_json_quick(text)) {
    // The quick reader never accepts what nlohmann's own reader refuses, and
    // reads the same value.
    Json thorough;
    bool accepted = true;
    try {
      thorough = Json::parse(text);
    } catch (const Json::exception&) {
      accepted = false;
    }
    fuzz::check(accepted, "text the quick reader accepts is JSON to nlohmann");
    fuzz::check(accepted && to_json_text(*quick) == to_json_text(thorough), "both readers read the same value");
  }

  (void)parse_input_artifacts(text);
  (void)parse_job_status_rows(text);
  (void)parse_token_response(text);
  (void)parse_registration(text);

  if (plain.ok()) {
    const Json& value = *plain;
    (void)input_artifacts_from_value(value);
    (void)job_status_rows_from_value(value);
    (void)token_response_from_value(value);
    (void)registration_from_value(value);
    (void)job_from_value(value);
    (void)worker_row_from_value(value);
    (void)mcp_servers_from_value(value);
    (void)node_from_json(value);
  }
  return 0;
}

#include "supabase/records.hpp"

#include <functional>

#include "util/json_reader.hpp"

namespace korvane {

namespace {

struct Field {
  const char* key;
  std::function<Status(const JsonNode&)> read;
  bool required_in_object;
  bool required_in_array;
};

// The mechanics shared by every record: object by key, array by position,
// anything else refused. Fields not set keep the defaults their targets
// were built with.
Status read_record(const JsonNode& node, bool from_text, std::string_view record_text, std::string_view array_text,
                   const std::vector<Field>& fields) {
  if (node.kind == JsonNode::Kind::Object) {
    std::vector<bool> set(fields.size(), false);
    for (std::size_t k = 0; k < node.items.size(); ++k) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (node.keys[k] != fields[f].key) continue;
        if (set[f]) return json_error("duplicate field `" + node.keys[k] + "`", node.key_ends[k]);
        KV_CHECK(fields[f].read(node.items[k]));
        set[f] = true;
        break;
      }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!set[f] && fields[f].required_in_object)
        return json_error(std::string("missing field `") + fields[f].key + "`", node.end);
    }
    return {};
  }
  if (node.kind == JsonNode::Kind::Array) {
    std::size_t n = node.items.size();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f >= n) {
        if (fields[f].required_in_array)
          return json_error("invalid length " + std::to_string(n) + ", expected " + std::string(array_text), node.end);
        return {};
      }
      KV_CHECK(fields[f].read(node.items[f]));
    }
    if (n > fields.size()) {
      if (from_text) return json_error("trailing characters", node.items[fields.size()].start);
      return json_error("invalid length " + std::to_string(n) + ", expected fewer elements in array", node.end);
    }
    return {};
  }
  return json_invalid_type(node, record_text);
}

std::function<Status(const JsonNode&)> text_into(std::string& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::String) return json_invalid_type(v, "a string");
    dst = v.text;
    return {};
  };
}

std::function<Status(const JsonNode&)> optional_text_into(std::optional<std::string>& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind == JsonNode::Kind::Null) {
      dst.reset();
      return {};
    }
    if (v.kind != JsonNode::Kind::String) return json_invalid_type(v, "a string");
    dst = v.text;
    return {};
  };
}

std::function<Status(const JsonNode&)> any_into(Json& dst) {
  return [&dst](const JsonNode& v) -> Status {
    dst = node_to_json(v);
    return {};
  };
}

std::function<Status(const JsonNode&)> u64_into(std::uint64_t& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind == JsonNode::Kind::UInt) {
      dst = v.uinteger;
      return {};
    }
    if (v.kind == JsonNode::Kind::Int) return json_error("invalid value: " + json_unexpected(v) + ", expected u64", v.end);
    return json_invalid_type(v, "u64");
  };
}

std::function<Status(const JsonNode&)> texts_into(std::vector<std::string>& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::Array) return json_invalid_type(v, "a sequence");
    dst.clear();
    for (const auto& item : v.items) {
      if (item.kind != JsonNode::Kind::String) return json_invalid_type(item, "a string");
      dst.push_back(item.text);
    }
    return {};
  };
}

std::function<Status(const JsonNode&)> text_map_into(std::map<std::string, std::string>& dst) {
  return [&dst](const JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::Object) return json_invalid_type(v, "a map");
    dst.clear();
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      if (v.items[k].kind != JsonNode::Kind::String) return json_invalid_type(v.items[k], "a string");
      dst[v.keys[k]] = v.items[k].text;
    }
    return {};
  };
}

Result<TokenUser> read_token_user(const JsonNode& node, bool from_text) {
  TokenUser out;
  KV_CHECK(read_record(node, from_text, "struct TokenUser", "struct TokenUser with 2 elements",
                       {{"id", text_into(out.id), true, true}, {"app_metadata", any_into(out.app_metadata), false, false}}));
  return out;
}

Result<TokenResponse> read_token_response(const JsonNode& node, bool from_text) {
  TokenResponse out;
  auto user = [&out, from_text](const JsonNode& v) -> Status {
    KV_TRY(out.user, read_token_user(v, from_text));
    return {};
  };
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

Result<McpServer> read_mcp_server(const JsonNode& node, bool from_text) {
  McpServer out;
  KV_CHECK(read_record(node, from_text, "struct McpServer", "struct McpServer with 3 elements",
                       {{"command", text_into(out.command), true, true},
                        {"args", texts_into(out.args), false, false},
                        {"env", text_map_into(out.env), false, false}}));
  return out;
}

template <class T>
using NodeReader = Result<T> (*)(const JsonNode&, bool);

// A list fails with the first failing element's error, without an index.
template <class T>
Result<std::vector<T>> read_list(const JsonNode& node, bool from_text, NodeReader<T> read) {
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
  JsonPos rest;
  KV_TRY(JsonNode node, parse_json_node(text, rest));
  KV_TRY(T out, read(node));
  if (rest.line) return json_error("trailing characters", rest);
  return out;
}

}  // namespace

Result<std::vector<InputArtifact>> parse_input_artifacts(std::string_view text) {
  return from_text<std::vector<InputArtifact>>(
      text, [](const JsonNode& n) { return read_list<InputArtifact>(n, true, &read_input_artifact); });
}

Result<std::vector<InputArtifact>> input_artifacts_from_value(const Json& value) {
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

Result<McpServer> mcp_server_from_value(const Json& value) { return read_mcp_server(node_from_json(value), false); }

Result<std::map<std::string, McpServer>> mcp_servers_from_value(const Json& value) {
  std::map<std::string, McpServer> out;
  JsonNode node = node_from_json(value);
  if (node.kind != JsonNode::Kind::Object) return json_invalid_type(node, "a map");
  for (std::size_t k = 0; k < node.items.size(); ++k) {
    KV_TRY(McpServer server, read_mcp_server(node.items[k], false));
    server.name = node.keys[k];
    out[node.keys[k]] = std::move(server);
  }
  return out;
}

}  // namespace korvane

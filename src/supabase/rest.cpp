// REST and RPC calls of the backend client.
#include "supabase/client.hpp"
#include "util/json/record_reader.hpp"
#include "supabase/replies.hpp"

namespace korvane {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

template <class T>
struct RowReader;
template <>
struct RowReader<InputArtifact> {
  static constexpr auto from_text = &parse_input_artifacts;
  static constexpr auto from_value = &input_artifacts_from_value;
};
template <>
struct RowReader<JobStatusRow> {
  static constexpr auto from_text = &parse_job_status_rows;
  static constexpr auto from_value = &job_status_rows_from_value;
};

template <class T>
struct ReplyDecoder;
template <>
struct ReplyDecoder<Job> {
  static constexpr auto decode = &job_from_value;
};
template <>
struct ReplyDecoder<WorkerRow> {
  static constexpr auto decode = &worker_row_from_value;
};

Result<Json> parse_reply_text(std::string_view text) { return parse_json_value(text); }

void add_insert_headers(HttpRequest& request) {
  request.headers.emplace_back("Prefer", "return=minimal");
  request.headers.emplace_back("Content-Type", "application/json");
}

Status insert_outcome(Result<HttpResponse> sent, const std::string& table) {
  if (!sent.ok()) return std::move(sent).error().context("insert " + table);
  auto checked = check_response(std::move(sent).value());
  if (!checked.ok()) return std::move(checked).error().context("insert " + table);
  return Status();
}

}  // namespace

std::string encode_query_value(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string input_artifacts_query(std::string_view job_id) {
  return "select=name,storage_path&job_id=eq." + encode_query_value(job_id) + "&kind=eq.input&order=created_at.asc";
}

std::string job_status_query(std::string_view job_id) { return "select=status&id=eq." + encode_query_value(job_id); }

std::optional<Json> rpc_reply_value(Json value) {
  if (value.is_null()) return std::nullopt;
  if (const Json* id = json_get(value, "id"); id && id->is_null()) return std::nullopt;
  return value;
}

Task<Result<HttpResponse>> SupabaseClient::send_rpc(std::string function, Json args) {
  auto prepared = co_await authorized("POST", "/rest/v1/rpc/" + function);
  if (!prepared.ok()) co_return std::move(prepared).error();
  HttpRequest request = std::move(prepared).value();
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = to_json_text(args);
  co_return (co_await http_send(std::move(request))).context("rpc " + function);
}

Task<Result<std::optional<Json>>> SupabaseClient::rpc(std::string function, Json args) {
  auto sent = co_await send_rpc(function, std::move(args));
  if (!sent.ok()) co_return std::move(sent).error();
  auto value = read_json<Json>(std::move(sent).value(), &parse_reply_text, &json_value_from_value);
  if (!value.ok()) co_return std::move(value).error().context("rpc " + function);
  co_return rpc_reply_value(std::move(value).value());
}

template <class T>
Task<Result<std::optional<T>>> SupabaseClient::rpc_as(std::string function, Json args) {
  auto reply = co_await rpc(function, std::move(args));
  if (!reply.ok()) co_return std::move(reply).error();
  if (!reply.value()) co_return std::optional<T>();
  auto decoded = ReplyDecoder<T>::decode(*reply.value());
  if (!decoded.ok()) co_return std::move(decoded).error().context("decode rpc " + function);
  co_return std::optional<T>(std::move(decoded).value());
}

template Task<Result<std::optional<Job>>> SupabaseClient::rpc_as<Job>(std::string, Json);
template Task<Result<std::optional<WorkerRow>>> SupabaseClient::rpc_as<WorkerRow>(std::string, Json);

Task<Status> SupabaseClient::insert(std::string table, Json rows) {
  auto prepared = co_await authorized("POST", "/rest/v1/" + table);
  if (!prepared.ok()) co_return std::move(prepared).error();
  HttpRequest request = std::move(prepared).value();
  add_insert_headers(request);
  request.body = to_json_text(rows);
  co_return insert_outcome(co_await http_send(std::move(request)), table);
}

Task<Status> SupabaseClient::insert_text(std::string table, std::shared_ptr<const HttpBodySource> rows_text) {
  auto prepared = co_await authorized("POST", "/rest/v1/" + table);
  if (!prepared.ok()) co_return std::move(prepared).error();
  HttpRequest request = std::move(prepared).value();
  add_insert_headers(request);
  request.body_source = std::move(rows_text);
  co_return insert_outcome(co_await http_send(std::move(request)), table);
}

Task<Result<HttpResponse>> SupabaseClient::send_select(std::string table, std::string query) {
  auto prepared = co_await authorized("GET", "/rest/v1/" + table + "?" + query);
  if (!prepared.ok()) co_return std::move(prepared).error();
  co_return (co_await http_send(std::move(prepared).value())).context("select " + table);
}

template <class T>
Task<Result<std::vector<T>>> SupabaseClient::select(std::string table, std::string query) {
  auto sent = co_await send_select(table, std::move(query));
  if (!sent.ok()) co_return std::move(sent).error();
  co_return read_json<std::vector<T>>(std::move(sent).value(), RowReader<T>::from_text, RowReader<T>::from_value)
      .context("select " + table);
}

template Task<Result<std::vector<InputArtifact>>> SupabaseClient::select<InputArtifact>(std::string, std::string);
template Task<Result<std::vector<JobStatusRow>>> SupabaseClient::select<JobStatusRow>(std::string, std::string);

}  // namespace korvane

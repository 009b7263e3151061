/*
 * Carries the backend's generic calls, each in the same steps: the client prepares an authorized
 * request, the body or query is added, http_send runs, and the outcome gets a context naming the
 * function or table. A failure to prepare the request is passed on without that context. Nothing
 * is kept between calls, and none is repeated here.
 */
#include "supabase/rest.hpp"

#include "util/json/record_reader.hpp"

namespace korvane::rest {

namespace {

// Gives the parser the exact signature that read_json takes as a function pointer.
Result<Json> parse_reply_text(std::string_view text) { return parse_json_value(text); }

void add_insert_headers(HttpRequest& request) {
  request.headers.emplace_back("Prefer", "return=minimal");
  request.headers.emplace_back("Content-Type", "application/json");
}

// Looks only at the send and the status. A 2xx reply whose body broke off still counts as
// inserted, since no rows are expected back.
Status insert_outcome(Result<HttpResponse> sent, const std::string& table) {
  if (!sent.ok()) return std::move(sent).error().context("insert " + table);
  auto checked = check_response(std::move(sent).value());
  if (!checked.ok()) return std::move(checked).error().context("insert " + table);
  return Status();
}

Task<Result<HttpResponse>> send_rpc(SupabaseClient& client, const std::string& function, Json args) {
  auto prepared = co_await client.authorized("POST", "/rest/v1/rpc/" + function);
  if (!prepared.ok()) co_return std::move(prepared).error();
  HttpRequest request = std::move(prepared).value();
  request.headers.emplace_back("Content-Type", "application/json");
  // PostgreSQL text cannot hold a NUL character, so those in strings are replaced as the JSON is
  // written. insert does the same; insert_text sends its source as it stands.
  request.body = to_json_text(args, NulChar::kReplace);
  co_return (co_await http_send(std::move(request))).context("rpc " + function);
}

}  // namespace

Json text_array(const std::vector<std::string>& items) {
  // Starts as an array so that an empty list goes out as [] and not as null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

std::optional<Json> rpc_reply_value(Json value) {
  if (value.is_null()) return std::nullopt;
  // {"id":null,"title":null} is none, but an object without an "id" member goes through unchanged.
  if (const Json* id = json_get(value, "id"); id && id->is_null()) return std::nullopt;
  return value;
}

Task<Result<std::optional<Json>>> rpc(SupabaseClient& client, std::string function, Json args) {
  auto sent = co_await send_rpc(client, function, std::move(args));
  // No context here: send_rpc has already added "rpc {function}" to a failed send. Bad statuses
  // and unreadable bodies get it below.
  if (!sent.ok()) co_return std::move(sent).error();
  auto value = read_json<Json>(std::move(sent).value(), &parse_reply_text, &json_value_from_value);
  if (!value.ok()) co_return std::move(value).error().context("rpc " + function);
  co_return rpc_reply_value(std::move(value).value());
}

Task<Status> insert(SupabaseClient& client, std::string table, Json rows) {
  auto prepared = co_await client.authorized("POST", "/rest/v1/" + table);
  if (!prepared.ok()) co_return std::move(prepared).error();
  HttpRequest request = std::move(prepared).value();
  add_insert_headers(request);
  request.body = to_json_text(rows, NulChar::kReplace);
  co_return insert_outcome(co_await http_send(std::move(request)), table);
}

Task<Status> insert_text(SupabaseClient& client, std::string table, std::shared_ptr<const HttpBodySource> rows_text) {
  auto prepared = co_await client.authorized("POST", "/rest/v1/" + table);
  if (!prepared.ok()) co_return std::move(prepared).error();
  HttpRequest request = std::move(prepared).value();
  add_insert_headers(request);
  request.body_source = std::move(rows_text);
  co_return insert_outcome(co_await http_send(std::move(request)), table);
}

Task<Result<HttpResponse>> send_select(SupabaseClient& client, std::string table, std::string query) {
  auto prepared = co_await client.authorized("GET", "/rest/v1/" + table + "?" + query);
  if (!prepared.ok()) co_return std::move(prepared).error();
  // The status is not checked yet, so a 404 comes back as a success of this call; select leaves
  // that check to read_json.
  co_return (co_await http_send(std::move(prepared).value())).context("select " + table);
}

}  // namespace korvane::rest

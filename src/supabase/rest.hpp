// The backend's REST and RPC requests in general: a call of a database
// function, an insert into a table and a select from one. Only the resource
// files of this folder (jobs, workers, artifacts, job_events) use them, each
// for its own functions and tables; everywhere else a backend call is one of
// their typed functions, so no table or function name is written twice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "supabase/client.hpp"
#include "supabase/replies.hpp"
#include "util/async/async.hpp"
#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane::rest {

// POST /rest/v1/rpc/{function}. No reply (null, an empty body, an object
// whose "id" is null) is none, not a failure. Context "rpc {}".
Task<Result<std::optional<Json>>> rpc(SupabaseClient& client, std::string function, Json args);

// The same, a reply decoded by `decode`; context "decode rpc {}".
template <class T>
Task<Result<std::optional<T>>> rpc_as(SupabaseClient& client, std::string function, Json args,
                                      Result<T> (*decode)(const Json&)) {
  auto reply = co_await rpc(client, function, std::move(args));
  if (!reply.ok()) co_return std::move(reply).error();
  if (!reply.value()) co_return std::optional<T>();
  auto decoded = decode(*reply.value());
  if (!decoded.ok()) co_return std::move(decoded).error().context("decode rpc " + function);
  co_return std::optional<T>(std::move(decoded).value());
}

// POST /rest/v1/{table} with Prefer return=minimal; context "insert {}".
Task<Status> insert(SupabaseClient& client, std::string table, Json rows);
// The same with the rows already written as JSON text, read from
// `rows_text` as the request goes out instead of held whole.
Task<Status> insert_text(SupabaseClient& client, std::string table, std::shared_ptr<const HttpBodySource> rows_text);

// GET /rest/v1/{table}?{query}, not yet decoded; context "select {}".
Task<Result<HttpResponse>> send_select(SupabaseClient& client, std::string table, std::string query);

// The same, the rows decoded (read_json's rule); context "select {}".
// Queries encode outside values with encode_query_value.
template <class T>
Task<Result<T>> select(SupabaseClient& client, std::string table, std::string query,
                       Result<T> (*from_text)(std::string_view), Result<T> (*from_value)(const Json&)) {
  auto sent = co_await send_select(client, table, std::move(query));
  if (!sent.ok()) co_return std::move(sent).error();
  co_return read_json<T>(std::move(sent).value(), from_text, from_value).context("select " + table);
}

// A JSON array of the texts, in order: how lists go into RPC arguments.
Json text_array(const std::vector<std::string>& items);

// The reply of an RPC, or none for null and for an object whose "id" is null.
std::optional<Json> rpc_reply_value(Json value);

}  // namespace korvane::rest

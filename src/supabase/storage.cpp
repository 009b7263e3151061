// Storage objects of the backend client: downloads, held whole or streamed
// to a sink, and whole-body uploads.

// GCC 12 pairs Asio's coroutine-frame allocator with the sized global
// delete in this file and warns although the frame's own operator delete
// is the one called.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "supabase/client.hpp"
#include "supabase/percent_encoding.hpp"
#include "supabase/replies.hpp"

namespace korvane {

std::string object_url_path(std::string_view bucket, std::string_view object_path) {
  return "/storage/v1/object/" + std::string(bucket) + "/" + encode_object_path(object_path);
}

// The checked reply of a download; a body that broke off is left in it.
Task<Result<HttpResponse>> SupabaseClient::send_download(std::string bucket, std::string object_path,
                                                         std::shared_ptr<HttpBodySink> sink) {
  auto prepared = co_await authorized("GET", object_url_path(bucket, object_path));
  if (!prepared.ok()) co_return std::move(prepared).error();
  std::string context = "download " + object_path;
  HttpRequest request = std::move(prepared).value();
  request.body_sink = std::move(sink);
  auto sent = co_await http_send(std::move(request));
  if (!sent.ok()) co_return std::move(sent).error().context(context);
  auto checked = check_response(std::move(sent).value());
  if (!checked.ok()) co_return std::move(checked).error().context(context);
  co_return std::move(checked).value();
}

Task<Result<std::string>> SupabaseClient::download(std::string bucket, std::string object_path) {
  KV_CO_TRY(HttpResponse reply, co_await send_download(std::move(bucket), std::move(object_path), nullptr));
  // A body that breaks off carries the HTTP client's error alone.
  if (reply.body_error) co_return std::move(*reply.body_error);
  co_return std::move(reply.body);
}

Task<Status> SupabaseClient::download_to(std::string bucket, std::string object_path,
                                         std::shared_ptr<HttpBodySink> sink) {
  KV_CO_TRY(HttpResponse reply, co_await send_download(std::move(bucket), std::move(object_path), std::move(sink)));
  if (reply.body_error) co_return std::move(*reply.body_error);
  co_return Status();
}

Task<Status> SupabaseClient::upload(std::string bucket, std::string object_path, std::string media_type,
                                    std::string content) {
  auto prepared = co_await authorized("POST", object_url_path(bucket, object_path));
  if (!prepared.ok()) co_return std::move(prepared).error();
  std::string context = "upload " + object_path;
  HttpRequest request = std::move(prepared).value();
  request.headers.emplace_back("Content-Type", std::move(media_type));
  request.headers.emplace_back("x-upsert", "false");
  request.body = std::move(content);
  auto sent = co_await http_send(std::move(request));
  if (!sent.ok()) co_return std::move(sent).error().context(context);
  auto checked = check_response(std::move(sent).value());
  if (!checked.ok()) co_return std::move(checked).error().context(context);
  co_return Status();
}

}  // namespace korvane

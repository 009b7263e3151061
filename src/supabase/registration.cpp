/*
 * Trades a registration code for a worker account in one POST. Building the request and reading
 * the reply are plain functions without I/O; the coroutine only joins them around http_send.
 */
#include "supabase/registration.hpp"

#include "supabase/client.hpp"
#include "util/json/record_reader.hpp"
#include "supabase/replies.hpp"
#include "util/text.hpp"

namespace korvane {

HttpRequest registration_request(std::string_view server_url, std::string_view publishable_key,
                                 std::string_view code) {
  HttpRequest r;
  r.method = "POST";
  r.url = trim_trailing_slashes(server_url) + "/functions/v1/register-worker";
  r.headers = {{"apikey", std::string(publishable_key)}, {"Content-Type", "application/json"}};
  r.body = to_json_text(Json{{"code", std::string(trim_white_space(code))}});
  r.user_agent = false;
  r.timeout = kBackendTimeout;
  return r;
}

Result<Registration> registration_from_reply(HttpResponse reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    return read_json<Registration>(std::move(reply), &parse_registration, &registration_from_value);
  }
  // Stays null when the body broke off or is not JSON, and the reason is then "unexpected
  // response". A 400 with {"error":"code expired"} gives "registration failed (400 Bad Request):
  // code expired".
  Json body(nullptr);
  if (!reply.body_error) {
    auto parsed = parse_json_value(reply.body);
    if (parsed.ok()) body = std::move(parsed).value();
  }
  std::string reason = json_string(body, "error").value_or("unexpected response");
  return Error("registration failed (" + status_text(static_cast<unsigned>(reply.status)) + "): " + reason);
}

Task<Result<Registration>> register_with_code(std::string server_url, std::string publishable_key,
                                              std::string code) {
  KV_CO_CHECK(http_ready());
  auto sent = co_await http_send(registration_request(server_url, publishable_key, code));
  // Only a send that brought no reply gets this context; an error status goes on to
  // registration_from_reply and keeps its own text.
  if (!sent.ok()) co_return std::move(sent).error().context("could not reach the Korvane server");
  co_return registration_from_reply(std::move(sent).value());
}

}  // namespace korvane

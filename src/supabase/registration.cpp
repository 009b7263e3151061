#include "supabase/registration.hpp"

#include "supabase/client.hpp"
#include "util/json_reader.hpp"
#include "supabase/replies.hpp"

namespace korvane {

namespace {

// Length of the white-space character at the start of `s`, or 0.
std::size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  for (std::string_view p : {"\xC2\x85", "\xC2\xA0"})
    if (starts(p)) return 2;
  for (std::string_view p : {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                             "\xE3\x80\x80"})
    if (starts(p)) return 3;
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t white_space_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (white_space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return std::string(text);
}

HttpRequest registration_request(std::string_view server_url, std::string_view publishable_key,
                                 std::string_view code) {
  HttpRequest r;
  r.method = "POST";
  r.url = trim_trailing_slashes(server_url) + "/functions/v1/register-worker";
  r.headers = {{"apikey", std::string(publishable_key)}, {"Content-Type", "application/json"}};
  r.body = to_json_text(Json{{"code", trim_white_space(code)}});
  r.user_agent = false;
  r.timeout = kBackendTimeout;
  return r;
}

Result<Registration> registration_from_reply(HttpResponse reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    return read_json<Registration>(std::move(reply), &parse_registration, &registration_from_value);
  }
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
  if (!sent.ok()) co_return std::move(sent).error().context("could not reach the Korvane server");
  co_return registration_from_reply(std::move(sent).value());
}

}  // namespace korvane

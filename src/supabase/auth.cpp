// Sign-in, token refresh and the authorized request of the backend client.

// GCC 12 pairs Asio's coroutine-frame allocator with the sized global
// delete in this file and warns although the frame's own operator delete
// is the one called.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "supabase/client.hpp"
#include "supabase/replies.hpp"
#include "util/log.hpp"
#include "util/log_targets.hpp"

namespace korvane {

namespace {

// Shared by sign-in and refresh: a failed send and an unreadable reply both come back under the
// same `context`. That pointer is still used after the request has been awaited, so it must
// outlive the task; the callers pass string literals.
Task<Result<TokenResponse>> token_exchange(HttpRequest request, const char* context) {
  auto sent = co_await http_send(std::move(request));
  if (!sent.ok()) co_return std::move(sent).error().context(context);
  co_return read_json<TokenResponse>(std::move(sent).value(), &parse_token_response, &token_response_from_value)
      .context(context);
}

// Carries the publishable key but no bearer token, since this request is what obtains one. `grant`
// goes into the URL as it is, so it must need no encoding.
HttpRequest token_request(std::string_view base_url, std::string_view grant, std::string_view publishable_key,
                          Json body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::string(base_url) + "/auth/v1/token?grant_type=" + std::string(grant);
  r.headers = {{"apikey", std::string(publishable_key)}, {"Content-Type", "application/json"}};
  r.body = to_json_text(body);
  r.timeout = kBackendTimeout;
  return r;
}

}  // namespace

// Turns the token's lifetime into a point on the steady clock, which changes of the system time do
// not move. `room` is the number of whole seconds that still fit after `now`; a lifetime reaching
// it is pinned to SteadyTime::max(), because adding it could overflow. A lifetime of 3600 simply
// gives now + 3600 s.
AuthSession auth_session_from_token(TokenResponse token, SteadyTime now) {
  AuthSession s;
  s.access_token = std::move(token.access_token);
  s.refresh_token = std::move(token.refresh_token);
  using namespace std::chrono;
  auto room = duration_cast<seconds>(SteadyTime::max() - now).count();
  if (token.expires_in >= static_cast<std::uint64_t>(room)) {
    s.expires_at = SteadyTime::max();
  } else {
    s.expires_at = now + seconds(static_cast<seconds::rep>(token.expires_in));
  }
  return s;
}

// A session with exactly kRenewMargin left is already due, and so is one that has expired, where
// the difference is negative.
bool session_due(const AuthSession& session, SteadyTime now) {
  if (session.expires_at - now > kRenewMargin) return false;
  return true;
}

// The request paths are appended with their own leading '/', so a slash kept here would be
// doubled.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

HttpRequest password_sign_in_request(std::string_view base_url, std::string_view publishable_key,
                                     std::string_view email, std::string_view password) {
  // A std::map keeps "email" before "password", as the body must list them.
  Json body = {{"email", std::string(email)}, {"password", std::string(password)}};
  return token_request(base_url, "password", publishable_key, std::move(body));
}

HttpRequest refresh_request(std::string_view base_url, std::string_view publishable_key,
                            std::string_view refresh_token) {
  Json body = {{"refresh_token", std::string(refresh_token)}};
  return token_request(base_url, "refresh_token", publishable_key, std::move(body));
}

// `path` is appended unchanged, so it must start with '/' and be encoded already. The timeout is a
// default that SupabaseClient::authorized replaces with the client's own.
HttpRequest authorized_request(std::string method, std::string_view base_url, std::string_view path,
                               std::string_view publishable_key, std::string_view access_token) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::string(base_url) + std::string(path);
  r.headers = {{"apikey", std::string(publishable_key)}, {"Authorization", "Bearer " + std::string(access_token)}};
  r.timeout = kBackendTimeout;
  return r;
}

Status check_worker_role(const TokenUser& user, std::string_view email) {
  const Json* role = json_get(user.app_metadata, "role");
  // The type is tested before get, which would throw on a role that is not a string. A missing
  // role, a number and "admin" all end in the same error.
  if (role && role->is_string() && role->get<std::string>() == "worker") return {};
  return Error("account " + std::string(email) +
               " is not a worker (app_metadata.role != \"worker\"); add workers with `korvane-worker register <code>`");
}

// The strings are taken by value so that the coroutine owns them however long the caller's last;
// the same goes for refresh_session.
Task<Result<TokenResponse>> sign_in_with_password(std::string base_url, std::string publishable_key,
                                                  std::string email, std::string password) {
  co_return co_await token_exchange(password_sign_in_request(base_url, publishable_key, email, password), "sign in");
}

Task<Result<TokenResponse>> refresh_session(std::string base_url, std::string publishable_key,
                                            std::string refresh_token) {
  co_return co_await token_exchange(refresh_request(base_url, publishable_key, refresh_token), "refresh token");
}

// The password is kept for the client's whole life because authorized() needs it to sign in again
// when a refresh fails.
SupabaseClient::SupabaseClient(std::string base_url_, std::string publishable_key_, std::string email_,
                               std::string password_, std::string user_id_, AuthSession session,
                               std::chrono::milliseconds request_timeout_)
    : base_url(std::move(base_url_)),
      publishable_key(std::move(publishable_key_)),
      email(std::move(email_)),
      password(std::move(password_)),
      user_id(std::move(user_id_)),
      request_timeout(request_timeout_),
      session_(std::move(session)) {}

// Gives a request that carries a token not yet due for renewal. The lock stays held while a
// renewal is awaited, so callers arriving meanwhile wait, then find the new session and skip their
// own. The token is copied out so that the request can be built after the lock is released.
Task<Result<HttpRequest>> SupabaseClient::authorized(std::string method, std::string path) {
  std::string token;
  {
    auto guard = co_await lock_.lock();
    if (!session_due(session_, std::chrono::steady_clock::now())) {
      token = session_.access_token;
    } else {
      // One renewal under the lock serves every caller waiting behind it.
      auto refreshed = co_await refresh_session(base_url, publishable_key, session_.refresh_token);
      if (refreshed.ok()) {
        // The whole session is replaced, so the next renewal uses the refresh token from this
        // reply, not the one just spent.
        session_ = auth_session_from_token(std::move(refreshed).value());
      } else {
        log::warn(kSupabaseTarget, "token refresh failed (" + refreshed.error().one_line() + "), signing in again");
        auto signed_in = co_await sign_in_with_password(base_url, publishable_key, email, password);
        // session_ is left as it was, so the next caller finds it still due and tries both ways
        // again.
        if (!signed_in.ok()) co_return std::move(signed_in).error();
        session_ = auth_session_from_token(std::move(signed_in).value());
      }
      token = session_.access_token;
    }
  }
  HttpRequest request = authorized_request(std::move(method), base_url, path, publishable_key, token);
  request.timeout = request_timeout;
  co_return request;
}

// A copy taken under the lock, so its tokens and expiry belong together; a later renewal does not
// update it.
Task<AuthSession> SupabaseClient::session_snapshot() {
  auto guard = co_await lock_.lock();
  co_return session_;
}

Task<Result<std::shared_ptr<SupabaseClient>>> connect(std::string supabase_url, std::string publishable_key,
                                                      std::string email, std::string password) {
  KV_CO_CHECK(http_ready());
  std::string base_url = trim_trailing_slashes(supabase_url);
  auto signed_in = co_await sign_in_with_password(base_url, publishable_key, email, password);
  if (!signed_in.ok()) co_return std::move(signed_in).error();
  TokenResponse token = std::move(signed_in).value();
  // Checked before a client exists, so an account without the worker role never gets one.
  KV_CO_CHECK(check_worker_role(token.user, email));
  // Copied out first because the call below moves `token` away, and the order in which its
  // arguments are evaluated is not fixed.
  std::string user_id = token.user.id;
  co_return std::make_shared<SupabaseClient>(std::move(base_url), std::move(publishable_key), std::move(email),
                                             std::move(password), std::move(user_id),
                                             auth_session_from_token(std::move(token)));
}

}  // namespace korvane

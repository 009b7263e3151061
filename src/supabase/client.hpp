// The backend client: the worker's signed-in connection to its Supabase
// project. `connect` signs the worker account in once per `run` or `check`;
// from then on `authorized` prepares every REST, RPC and storage request
// with the publishable key and a current access token, renewing the token
// first when it is within a minute of its expiry (refresh token, then a new
// password sign-in). The client retries nothing: retries belong to the
// worker loop. Request building is plain code (the *_request and *_path
// functions); one HTTP function sends what they build.
//
// The backend's functions and tables are called through one file per
// resource: jobs.hpp, workers.hpp, artifacts.hpp, job_events.hpp and
// registration.hpp, each a typed function per call over the general REST
// and RPC requests of rest.hpp, which nothing outside this folder uses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/async_mutex.hpp"
#include "platform/http.hpp"
#include "supabase/records.hpp"
#include "util/async/async.hpp"
#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

using SteadyTime = std::chrono::steady_clock::time_point;

// A token is renewed once fewer than this many seconds of it are left.
inline constexpr std::chrono::seconds kRenewMargin{60};
// Overall limit of every backend request, reply body included.
inline constexpr std::chrono::seconds kBackendTimeout{120};

struct AuthSession {
  std::string access_token;
  std::string refresh_token;
  SteadyTime expires_at;
};

// `now` plus the reply's expires_in; a lifetime too long for the clock
// saturates (the session is then never due).
AuthSession auth_session_from_token(TokenResponse token, SteadyTime now = std::chrono::steady_clock::now());
// True when the session must be renewed before use: now + 60 s is not
// earlier than expires_at.
bool session_due(const AuthSession& session, SteadyTime now);

// The URL with every trailing "/" removed, nothing else touched.
std::string trim_trailing_slashes(std::string_view url);

HttpRequest password_sign_in_request(std::string_view base_url, std::string_view publishable_key,
                                     std::string_view email, std::string_view password);
HttpRequest refresh_request(std::string_view base_url, std::string_view publishable_key,
                            std::string_view refresh_token);
// method, base_url + path, apikey and "Bearer {token}"; nothing sent.
HttpRequest authorized_request(std::string method, std::string_view base_url, std::string_view path,
                               std::string_view publishable_key, std::string_view access_token);

// Succeeds only when app_metadata.role is exactly the JSON string "worker".
Status check_worker_role(const TokenUser& user, std::string_view email);

// The two token exchanges; contexts "sign in" and "refresh token".
Task<Result<TokenResponse>> sign_in_with_password(std::string base_url, std::string publishable_key,
                                                  std::string email, std::string password);
Task<Result<TokenResponse>> refresh_session(std::string base_url, std::string publishable_key,
                                            std::string refresh_token);

class SupabaseClient {
 public:
  SupabaseClient(std::string base_url, std::string publishable_key, std::string email, std::string password,
                 std::string user_id, AuthSession session, std::chrono::milliseconds request_timeout = kBackendTimeout);
  SupabaseClient(const SupabaseClient&) = delete;
  SupabaseClient& operator=(const SupabaseClient&) = delete;

  // Fixed once connected; read without the lock.
  const std::string base_url;
  const std::string publishable_key;
  const std::string email;
  const std::string password;
  const std::string user_id;  // of the first sign-in, never updated
  // Of every request that `authorized` prepares; tests shorten it.
  const std::chrono::milliseconds request_timeout;

  // A request to base_url + path with `apikey` and `Authorization`, not yet
  // sent. A failed renewal fails with the sign-in error ("sign in: ...").
  Task<Result<HttpRequest>> authorized(std::string method, std::string path);

  // GET/POST /storage/v1/object/{bucket}/{encoded path}; contexts
  // "download {}" and "upload {}" with the path as given.
  Task<Result<std::string>> download(std::string bucket, std::string object_path);
  // The same download with a 2xx reply's body handed to `sink` as it
  // arrives, never held whole; a failed write of the sink fails it like a
  // body that broke off, with the sink's error alone.
  Task<Status> download_to(std::string bucket, std::string object_path, std::shared_ptr<HttpBodySink> sink);
  Task<Status> upload(std::string bucket, std::string object_path, std::string media_type, std::string content);

  // A copy of the current session, for tests and diagnostics.
  Task<AuthSession> session_snapshot();

 private:
  Task<Result<HttpResponse>> send_download(std::string bucket, std::string object_path,
                                           std::shared_ptr<HttpBodySink> sink);

  AsyncMutex lock_;
  AuthSession session_;
};

// Signs in once and refuses an account whose role is not "worker".
Task<Result<std::shared_ptr<SupabaseClient>>> connect(std::string supabase_url, std::string publishable_key,
                                                      std::string email, std::string password);

// ---- storage building blocks ----

// "/storage/v1/object/{bucket}/{encoded path}"
std::string object_url_path(std::string_view bucket, std::string_view object_path);

}  // namespace korvane

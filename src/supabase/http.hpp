// The one HTTP function: HTTP/1.1 over libcurl, run on the blocking pool so
// coroutines never block. Every backend call and the FreeCAD XML-RPC client
// go through http_send; requests are plain values built by their callers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/async.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr const char* kUserAgent = "korvane-worker/0.3.0";
inline constexpr long kMaxRedirects = 10;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends the User-Agent "korvane-worker/0.3.0" unless turned off.
  bool user_agent = true;
  // Overall limit for the whole exchange, reply body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // "Not Found" and so on
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the reply's status and headers arrived but its body broke off
  // or timed out; `body` then holds only what arrived.
  std::optional<Error> body_error;
};

// A transport failure (no connection, time-out, TLS, an unusable URL or
// header) is an Error; any HTTP status, 4xx and 5xx included, is a response.
Task<Result<HttpResponse>> http_send(HttpRequest request);

// The blocking transfer behind http_send, for callers already on a thread
// of their own.
Result<HttpResponse> http_send_blocking(const HttpRequest& request);

// Fails when the HTTP library could not be initialised.
Status http_ready();

// The first value of a reply header, compared without regard to ASCII case.
std::optional<std::string> response_header(const HttpResponse& response, std::string_view name);

// Header names must be HTTP tokens; values may hold tab and visible bytes
// only, so a value can never end a header line early.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// The proxy for one URL from the environment, in either letter case:
// HTTP_PROXY or HTTPS_PROXY by the URL's scheme, else ALL_PROXY; NO_PROXY
// lists the hosts that go direct. Empty texts mean none.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
ProxyChoice proxy_from_env(std::string_view url, const EnvLookup& lookup);

}  // namespace korvane

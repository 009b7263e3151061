// The one HTTP function: HTTP/1.1 over libcurl, run on the blocking pool so
// coroutines never block.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/async.hpp"
#include "util/result.hpp"

namespace korvane {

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
};

// A transport failure (no connection, time-out, TLS) is an Error; any HTTP
// status, 4xx and 5xx included, is a response.
Task<Result<HttpResponse>> http_send(HttpRequest request);

}  // namespace korvane

// The worker's own XML-RPC client to FreeCAD's MCP add-on: is FreeCAD
// answering, which documents are open, and running a short piece of Python
// inside it. The client is built once per command and is read-only after
// that, so any number of tasks may call through it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "freecad/launch_target.hpp"
#include "platform/http.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

// Every request, reply body included, gets this long.
inline constexpr std::chrono::milliseconds kFreecadRpcTimeout = std::chrono::seconds(30);
// No reply of the three methods comes near this; a larger one is refused
// while it arrives rather than held in memory.
inline constexpr std::size_t kFreecadMaxReplyBytes = 64 * 1024 * 1024;

struct FreecadClient {
  // Set only when the RPC server is on this machine (launch_only_if_local).
  std::optional<FreecadLaunch> launch;
  // The worker's environment, of which a FreeCAD it starts gets the part
  // without the worker's own settings and credentials.
  std::vector<std::pair<std::string, std::string>> launch_environment;
  // The setting with its trailing '/' removed, otherwise unchecked.
  std::string rpc_url;
  // Sent as "Bearer {}" when present; an empty token is still a token.
  std::optional<std::string> rpc_token;
  std::chrono::milliseconds timeout = kFreecadRpcTimeout;
  std::size_t max_reply_bytes = kFreecadMaxReplyBytes;
};

// Never fails: the URL and token are only checked when a call is made.
FreecadClient freecad_rpc_client(std::string rpc_url, std::optional<std::string> rpc_token);

// The POST of one call, or an error when the URL or the token cannot be
// sent as they are (then nothing is sent).
Result<HttpRequest> freecad_request(const FreecadClient& client, const std::string& method,
                                    const std::vector<std::string>& params);

// A reply of status 400 to 599 is a status error without reading the body;
// any other is read as UTF-8 (invalid bytes replaced) and checked for a fault.
// A body that broke off or passed the size limit is an error of its own.
Result<std::string> freecad_read_response(const std::string& method, const HttpResponse& response);

// One call; the result is the whole reply body. The client must outlive the
// call (it lives in the command's HostTools).
Task<Result<std::string>> freecad_call(const FreecadClient& client, std::string method,
                                       std::vector<std::string> params);

// Whether FreeCAD answers "ping"; every failure is just false.
Task<bool> freecad_ping(const FreecadClient& client);

// The string values of the "list_documents" reply, in reply order.
Task<Result<std::vector<std::string>>> freecad_list_documents(const FreecadClient& client);

}  // namespace korvane

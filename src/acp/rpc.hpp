// The pure half of the JSON-RPC 2.0 connection to an agent: building the
// worker's messages, splitting and classifying the agent's output lines,
// routing one message, and the table of requests that wait for a reply.
// Nothing here touches a process or a pipe.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/agent_notice.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace korvane {

// JSON-RPC error codes the worker uses or recognises.
inline constexpr std::int64_t kAuthRequiredCode = -32000;
inline constexpr std::int64_t kMethodNotFoundCode = -32601;
inline constexpr std::int64_t kInvalidParamsCode = -32602;
inline constexpr std::int64_t kInternalErrorCode = -32603;

inline constexpr const char* kAgentExitedMessage = "agent process exited";

// An error reply of the agent; sits at the bottom of an error chain.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  // "agent error {code}: {message}"
  std::string display() const;
};

// The error value carrying `e` as its typed payload.
Error rpc_error(const RpcError& e);

// True when the chain holds an RpcError with the code that means the agent
// wants the user to log in first.
bool needs_authentication(const Error& error);

// What completes a waiting request: the reply's result, or its error.
using RpcReply = std::variant<Json, RpcError>;

// ---- the worker's messages ----

Json make_request(std::int64_t id, const std::string& method, Json params);
Json make_notification(const std::string& method, Json params);
Json make_result_reply(const Json& id, Json result);
Json make_error_reply(const Json& id, std::int64_t code, const std::string& message);

// ---- the agent's output ----

// Cuts a byte stream into lines: a line ends at "\n", which is removed along
// with one "\r" before it; text after the last "\n" is a line at the end.
class LineSplitter {
 public:
  // Appends bytes and hands every line they complete to on_line, in order, as
  // a view that is valid only during the call: lines wholly inside `bytes`
  // are not copied.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line);
  // Appends bytes and returns the lines they complete.
  std::vector<std::string> feed(std::string_view bytes);
  // The unterminated rest, if any (call once at the end of the stream).
  std::optional<std::string> finish();

 private:
  static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  std::string partial_;
};

template <class OnLine>
void LineSplitter::feed(std::string_view bytes, OnLine&& on_line) {
  for (;;) {
    const void* hit = bytes.empty() ? nullptr : std::memchr(bytes.data(), '\n', bytes.size());
    if (!hit) break;
    const size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data());
    if (partial_.empty()) {
      on_line(without_cr(bytes.substr(0, nl)));
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string line = std::move(partial_);
      partial_.clear();
      on_line(without_cr(line));
    }
    bytes.remove_prefix(nl + 1);
  }
  partial_.append(bytes);
}

// One line of the agent's standard output after trimming, with every invalid
// UTF-8 sequence replaced by U+FFFD. A line that does not parse, or that nests
// deeper than kJsonNestingLimit, is not JSON.
struct StdoutLine {
  enum class Kind { Empty, NotJson, Message } kind = Kind::Empty;
  std::string text;  // the trimmed, repaired line (NotJson)
  Json message;      // the parsed value (Message)
};
StdoutLine classify_stdout_line(std::string_view line);

// A message routed by its `method` and `id` members.
struct IncomingRequest {
  std::string method;
  Json id;  // as received, never null
  Json params;  // null when absent
};
struct IncomingResponse {
  std::int64_t id;
  RpcReply reply;
};
using RoutedMessage = std::variant<std::monostate, IncomingRequest, AgentNotice, IncomingResponse>;
// Takes the message apart: its params move into the result.
RoutedMessage route_agent_message(Json message);

// One line of the agent's output, classified and routed: what
// route_agent_message gives for classify_stdout_line's message (nothing for
// a line that is empty or not JSON), without building the members that
// routing never reads.
struct AgentLine {
  StdoutLine::Kind kind = StdoutLine::Kind::Empty;
  std::string text;  // the trimmed, repaired line (NotJson)
  RoutedMessage routed;
};
AgentLine read_agent_line(std::string_view line);

// ---- requests in flight ----

// Request id -> the reply slot of the request that waits for it. Once closed
// (the agent's output has ended) every slot, present or registered later,
// completes with the closing error.
class PendingRequests {
 public:
  // Registers a request; a request registered after close() gets the
  // closing error at once. A slot already held under `id` is dropped.
  OneshotReceiver<RpcReply> insert(std::int64_t id);
  // Completes the slot of `id`; false when nothing waits for it.
  bool complete(std::int64_t id, RpcReply reply);
  // Fails every slot with `error` and every later insert too.
  void close(const RpcError& error);
  size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::int64_t, OneshotSender<RpcReply>> slots_;
  std::optional<RpcError> closed_;
};

}  // namespace korvane

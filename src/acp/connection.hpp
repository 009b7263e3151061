// One running agent process and its JSON-RPC connection.
//
// spawn_agent starts the agent with the environment it is given and three
// stream tasks: a writer draining the outgoing queue into the agent's stdin,
// a reader routing every line of its stdout (replies to waiting requests,
// notices onto the notice channel, the agent's own requests to tasks the
// reader owns) until its end or the agent's exit, and a pump keeping the
// last stderr lines. Requests carry no time limit; callers bound a wait by
// abandoning it (racing it against a timer or a cancellation), and a late
// reply is then discarded.
//
// The owner waits on several things at once: the prompt's reply comes in
// its request's slot (send_prompt) or from a task of its own (start_prompt),
// notices arrive on `notices`.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/agent_notice.hpp"
#include "acp/agent_requests.hpp"
#include "acp/rpc.hpp"
#include "config/permission_policy.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/async/channel.hpp"
#include "util/async/join_handle.hpp"
#include "util/async/task_scope.hpp"
#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr size_t kStderrTailLines = 40;
inline constexpr auto kAgentExitGrace = std::chrono::seconds(3);
// The heading above an agent's last stderr lines when check or exec fails.
inline constexpr const char* kStderrHeading = "── engine stderr (last lines)";

// The last lines an agent wrote to its standard error, oldest first.
class StderrTail {
 public:
  void push(std::string line);
  // The kept lines joined with "\n"; empty when there are none.
  std::string joined() const;

 private:
  std::deque<std::string> lines_;
};

// What the connection shares with the tasks that send requests on it.
struct ConnectionCore {
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  std::shared_ptr<StderrTail> stderr_lines = std::make_shared<StderrTail>();
  std::int64_t next_id = 1;
  // Set while the owner takes every notice as it comes, and may only be
  // busy elsewhere for a while: the output reader then waits for it when
  // many notices, or costly ones, are queued instead of queueing without
  // bound. Off, no notice ever holds up the reader (nobody may be taking
  // them yet), and once the notices queued cost much to hold, the reader
  // drops the next ones instead.
  bool pace_notices = false;
  // Set by close_agent: from then on the agent's end is the worker's doing.
  bool closed = false;
  std::vector<std::string> auth_methods;
  // The connection's own sender of the outgoing queue, which holds each
  // message's text; given up by close.
  Sender<std::string> outgoing;

  // A clone of the connection's sender (an empty one once closed).
  Sender<std::string> outgoing_sender();
  // Queues one message; false when the queue is closed or given up.
  bool send(const Json& message);
};

class AcpConnection {
 public:
  AcpConnection() = default;
  AcpConnection(AcpConnection&&) noexcept = default;
  AcpConnection& operator=(AcpConnection&&) noexcept = default;
  // Without close_agent the agent and all it started are ended here,
  // without waiting.
  ~AcpConnection() = default;

  std::shared_ptr<ConnectionCore> core;
  // What the agent reports unasked, in arrival order; ends once the agent's
  // output has ended and every request task has finished.
  Receiver<AgentNotice> notices;

 private:
  friend Result<AcpConnection> spawn_agent(Executor, const std::vector<std::string>&, const std::filesystem::path&,
                                           PermissionPolicy, const EnvPairs&);
  friend Task<void> close_agent(AcpConnection);
  // Dropping these cancels the stream tasks and ends the agent with all it
  // started.
  platform::ChildProcess child_;
  JoinHandle writer_, reader_, stderr_pump_, exit_watch_;
};

// Starts the agent: program and arguments from `command`, in `work_dir`,
// with exactly `environment` (the worker's filtered, AgentHost). Must be
// called on the event loop.
Result<AcpConnection> spawn_agent(Executor ex, const std::vector<std::string>& command,
                                  const std::filesystem::path& work_dir, PermissionPolicy policy,
                                  const EnvPairs& environment);

// The agent's last standard-error lines joined with "\n".
std::string stderr_tail(const AcpConnection& conn);

// Gives up the connection's sender, allows the agent 3 s to exit, then ends
// it and every process it started; also ends the stream tasks. Never fails.
Task<void> close_agent(AcpConnection conn);

// Sends one request and returns its reply's result. Errors: "agent is not
// running" (queue closed), or under "ACP {method}": the agent's RpcError or
// "agent dropped request". The connection's state is captured at the call,
// so it may be raced and abandoned freely.
Task<Result<Json>> acp_request(AcpConnection& conn, std::string method, Json params);
Task<Result<Json>> acp_request(std::shared_ptr<ConnectionCore> core, std::string method, Json params);
// acp_request with the whole result, its text as written included when it
// has one (see RpcResult).
Task<Result<RpcResult>> acp_request_result(std::shared_ptr<ConnectionCore> core, std::string method, Json params);

// acp_request in two steps, for a caller that looks at the reply's slot
// itself: the agent's reader completes it the moment it reads the reply's
// line, before it reads the next one. `sent` is false when the queue was
// closed.
struct SentRequest {
  OneshotReceiver<RpcReply> reply;
  bool sent = false;
};
SentRequest send_request(ConnectionCore& core, const std::string& method, Json params);
// What acp_request gives for the reply taken from the slot (none: the slot
// was dropped without one).
Result<RpcResult> request_result(const std::string& method, std::optional<RpcReply> reply);

// Hands one routed message of the agent on (called by the output reader,
// in line order); an agent request is answered by a task started in
// `requests`.
void dispatch_routed(TaskScope& requests, RoutedMessage routed, ConnectionCore& core,
                     const std::shared_ptr<AgentRequestContext>& ctx);

}  // namespace korvane

// Answers to the requests an agent sends the worker: text-file reads and
// writes confined to the agent's workspace, and permission requests decided
// at once by the configured policy (each decision also reported as a
// Permission notice). Every other method is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "acp/agent_notice.hpp"
#include "config/permission_policy.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace korvane {

// What answering an agent's messages needs; built once per agent, shared by
// its output reader and its request tasks, never changed.
struct AgentRequestContext {
  // The canonical directory the agent was started in (unchanged when it
  // cannot be made canonical).
  std::filesystem::path workspace_root;
  // The notice channel's only sender.
  Sender<AgentNotice> notices;
  PermissionPolicy policy = PermissionPolicy::Allow;
};

// The reply to one agent request (a JSON-RPC success or error object with
// the request's id). File work runs on the blocking pool; only regular files
// are read or written, anything else is answered as a failed read or write
// at once. Never fails.
Task<Json> answer_agent_request(std::string method, Json params, Json id, std::shared_ptr<AgentRequestContext> ctx);

// Answers one request and queues the reply's text, with the id as the
// agent wrote it (`id` is its JSON text); a closed queue drops it.
Task<void> handle_agent_request(std::string method, Json params, std::string id,
                                std::shared_ptr<AgentRequestContext> ctx, Sender<std::string> outgoing);

// The line window of a read: `skip` lines dropped, then at most `limit`
// kept, joined with "\n". Lines end at "\n" or "\r\n".
std::string select_lines(const std::string& text, std::uint64_t skip, std::optional<std::uint64_t> limit);

// The decision on a permission request: the notice to report and the result.
struct PermissionDecision {
  notice::Permission notice;
  Json result;
};
PermissionDecision decide_permission(const Json& params, PermissionPolicy policy);

}  // namespace korvane

// The ACP operations the worker performs on a running agent: the opening
// exchange, a session (logging in on the agent's own terms when it asks),
// the thinking effort, the prompt and its cancellation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "util/async.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr int kAcpProtocolVersion = 1;
inline constexpr const char* kClientName = "korvane-worker";
inline constexpr const char* kClientVersion = "0.3.0";
inline constexpr const char* kNotLoggedInContext =
    "the agent is not logged in on this host; sign in once with the agent's own CLI";
inline constexpr const char* kDefaultStopReason = "end_turn";

struct AcpSession {
  std::string session_id;
  std::vector<Json> config_options;
};

struct EffortChoice {
  std::string config_id;
  std::string value;
  bool operator==(const EffortChoice&) const = default;
};

// The params of the initialize request.
Json initialize_params();

// Sends initialize, checks the protocol version and stores the agent's
// authentication method ids. Returns the whole reply.
Task<Result<Json>> acp_initialize(AcpConnection& conn);

// Opens a session in `cwd` with the given MCP server entries; when the agent
// wants a login, tries its authentication methods once and retries.
Task<Result<AcpSession>> acp_new_session(AcpConnection& conn, std::filesystem::path cwd, std::vector<Json> mcp_servers);

// The thinking-effort option to set for the wanted effort, if the agent
// offers one that fits.
std::optional<EffortChoice> choose_effort(const AcpSession& session, const std::string& wanted);

Task<Status> acp_set_config_option(AcpConnection& conn, std::string session_id, std::string config_id,
                                   std::string value);

// Sends the prompt and returns the stop reason ("end_turn" when the reply
// names none). Waits as long as the agent works.
Task<Result<std::string>> acp_prompt(AcpConnection& conn, std::string session_id, std::string text);

// The prompt running as a task of its own, so its owner can wait on the
// reply beside notices, ticks, cancellation and a time-out: `done` gets the
// stop reason or the error once. Dropping the handle abandons the request.
//
// Let `done` send into the same channel the owner reads its other events
// from: racing two receives with || loses a value when both are ready (the
// loser may already have taken its value when the race is decided).
JoinHandle start_prompt(Executor ex, AcpConnection& conn, std::string session_id, std::string text,
                        std::function<void(Result<std::string>)> done);

// Queues a session/cancel notification; dropped silently when the agent's
// input has closed.
void send_session_cancel(AcpConnection& conn, const std::string& session_id);

}  // namespace korvane

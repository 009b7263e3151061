// The ACP operations the worker performs on a running agent: the opening
// exchange, a session (logging in on the agent's own terms when it asks),
// the thinking effort, the prompt and its cancellation.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "config/process_settings.hpp"
#include "util/async/join_handle.hpp"
#include "util/json/json.hpp"
#include "util/result.hpp"
#include "version.hpp"

namespace korvane {

inline constexpr int kAcpProtocolVersion = 1;
inline constexpr const char* kClientName = "korvane-worker";
inline constexpr const char* kClientVersion = kVersion;
inline constexpr const char* kNotLoggedInContext =
    "the agent is not logged in on this host; sign in once with the agent's own CLI";
inline constexpr const char* kDefaultStopReason = "end_turn";

// How long an agent has to answer each request of its start. The opening
// exchange and a session get long limits, as an agent launched through npm
// may first download itself; a log-in method that waits for a browser is
// given up on sooner, as a failed method.
struct StartLimits {
  std::chrono::steady_clock::duration initialize = std::chrono::seconds(120);
  std::chrono::steady_clock::duration authenticate = std::chrono::seconds(30);
  std::chrono::steady_clock::duration session_new = std::chrono::seconds(120);
};

StartLimits scale_limits(StartLimits limits, const LimitScale& scale);
// The worker's start limits, shortened by the test knob when it is set.
StartLimits agent_start_limits(const LimitScale& scale);
// A limit as error texts show it: whole seconds as "120s", else "1500ms".
std::string limit_text(std::chrono::steady_clock::duration limit);

struct AcpSession {
  std::string session_id;
  std::vector<Json> config_options;
  Json modes;  // the session's modes as session/new gave them; null when none
};

struct EffortChoice {
  std::string config_id;
  std::string value;
  bool operator==(const EffortChoice&) const = default;
};

// The params of the initialize request.
Json initialize_params();

// Sends initialize, checks the protocol version and stores the agent's
// authentication method ids. Returns the whole reply. An agent that does not
// answer within the initialize limit fails the request.
Task<Result<Json>> acp_initialize(AcpConnection& conn, StartLimits limits = {});

// Opens a session in `cwd` with the given MCP server entries; when the agent
// wants a login, tries its authentication methods once and retries. Each
// session/new and each authenticate has its own limit; a method that does
// not answer in time counts as a failed one.
Task<Result<AcpSession>> acp_new_session(AcpConnection& conn, std::filesystem::path cwd, std::vector<Json> mcp_servers,
                                         StartLimits limits = {});

// The thinking-effort option to set for the wanted effort, if the agent
// offers one that fits.
std::optional<EffortChoice> choose_effort(const AcpSession& session, const std::string& wanted);

Task<Status> acp_set_config_option(AcpConnection& conn, std::string session_id, std::string config_id,
                                   std::string value);

// Under the reject policy a tool the policy refuses must reach the worker
// as a permission request. Agents offer modes in which they decide by
// themselves (their own reviewer, or edits accepted unasked), and some start
// in one, so the session is put in a mode that asks the client first.
struct AskingMode {
  enum class Kind {
    Already,    // the session is in such a mode
    Set,        // `value` of the session's mode option (`config_id`), or its mode when config_id is empty
    Unoffered,  // the session offers no such mode: the policy cannot hold there
  };
  Kind kind = Kind::Unoffered;
  std::string config_id;
  std::string value;
};

// The known mode ids that ask the client before a tool runs, in the order
// they are preferred: "default" (Claude Code and Gemini CLI ask before every
// change), "workspace-write" (Codex with approvals sent to the user, not to
// its own reviewer). A session's mode option (category "mode") wins over
// its older list of modes.
AskingMode choose_asking_mode(const AcpSession& session);

// What the worker says where the reject policy cannot hold.
std::string no_asking_mode_text(const std::string& engine_id);

// Puts the session in the chosen mode (session/set_config_option, or
// session/set_mode for a session that lists its modes only).
Task<Status> acp_set_asking_mode(AcpConnection& conn, std::string session_id, AskingMode mode);

// Under the reject policy: the session put in a mode that asks, or a WARN
// that the policy cannot hold with this engine. Nothing under allow.
Task<Status> keep_permission_policy(AcpConnection& conn, const AcpSession& session, PermissionPolicy policy,
                                    std::string engine_id);

// Sends the prompt and returns the stop reason ("end_turn" when the reply
// names none). Waits as long as the agent works.
Task<Result<std::string>> acp_prompt(AcpConnection& conn, std::string session_id, std::string text);

// The prompt's method.
inline constexpr const char* kPromptMethod = "session/prompt";

// The stop reason of a prompt's reply ("end_turn" when it names none).
std::string prompt_stop_reason(const RpcResult& reply);

// Sends the prompt; its owner takes the reply from the slot (see
// send_request), which tells where the reply came among the notices
// (RpcResult::notices_before) the moment its line is read.
SentRequest send_prompt(AcpConnection& conn, const std::string& session_id, const std::string& text);

// The prompt running as a task of its own, so its owner can wait on the
// reply beside other things: `done` gets the stop reason or the error once.
// Dropping the handle abandons the request.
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

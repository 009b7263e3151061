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
#include "util/async.hpp"
#include "util/json.hpp"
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

// A tuning knob for tests through the binary, not a setting: a factor above 0
// and at most 1 that shortens the agent's start limits and the usage probe's
// limits, so a test need not wait them out.
inline constexpr const char* kLimitScaleVar = "KORVANE_TEST_AGENT_LIMIT_SCALE";

// The knob's factor; none unless the text is a number in (0, 1].
std::optional<double> parse_limit_scale(const std::string& text);
StartLimits scale_limits(StartLimits limits, double factor);
// The worker's start limits, shortened by the knob when it is set.
StartLimits agent_start_limits();
// A limit as error texts show it: whole seconds as "120s", else "1500ms".
std::string limit_text(std::chrono::steady_clock::duration limit);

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

// The engine usage probe: a short-lived agent, started outside any job,
// asked for the operator's subscription, account, usage limits and offered
// reasoning efforts. The agent is closed and what it kept of the probe (its
// transcripts and the rest of agent_leftovers.hpp) removed after every probe
// whose agent started.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "config/permission_policy.hpp"
#include "config/process_settings.hpp"
#include "engine_status/engine_status.hpp"
#include "util/async/cancellation.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr const char* kUsagePrompt = "/usage";
inline constexpr const char* kUsageCommand = "usage";
inline constexpr const char* kUsageTimedOut = "timed out asking the agent for its usage";
inline constexpr const char* kUsageStopped = "stopped before the agent told its usage";

struct UsageProbeLimits {
  // The whole conversation, from initialize to the last notice.
  std::chrono::steady_clock::duration overall = std::chrono::seconds(60);
  // How long the agent has to offer its usage command after session/new.
  std::chrono::steady_clock::duration command_wait = std::chrono::seconds(5);
};

// The worker's probe limits, shortened by the test knob of the agent's start
// limits (kLimitScaleVar) when it is set.
UsageProbeLimits usage_probe_limits(const LimitScale& scale);

// Starts `argv` in `dir` (created when missing, left in place), asks it for
// its usage under the overall limit, closes it and removes its transcripts.
// Cancelling `stop` cuts the conversation short as the limit does, with
// kUsageStopped; the agent is still closed and its transcripts removed. No
// agent is started once `stop` is cancelled. `host`, lent for the call, gives
// the agent's environment and the engines' folders.
Task<Result<EngineStatus>> query_engine_usage(std::vector<std::string> argv, std::filesystem::path dir,
                                              PermissionPolicy policy, const AgentHost& host,
                                              UsageProbeLimits limits = {},
                                              CancellationToken stop = {});

// The conversation itself, on an agent started in `dir`; no limit of its own
// beyond the command wait. The session's id goes to `session_ids` as soon as
// it is open.
Task<Result<EngineStatus>> probe_engine_usage(AcpConnection& conn, std::filesystem::path dir,
                                              std::chrono::steady_clock::duration command_wait,
                                              std::vector<std::string>& session_ids);

}  // namespace korvane

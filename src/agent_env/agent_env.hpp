// The environment an agent process starts with: the worker's own variables
// that the filter lets through, nothing else. The worker's settings and the
// backend's credentials (KORVANE_*, PELMO_*, SUPABASE_*) never pass.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"

namespace korvane {

// Names the operator adds to the filter, comma-separated.
inline constexpr const char* kAgentEnvVar = "KORVANE_AGENT_ENV";

// The extra names from the value of KORVANE_AGENT_ENV (none when unset or
// not valid UTF-8): items trimmed, empty ones dropped.
std::vector<std::string> agent_env_extra_names(const std::optional<std::string>& value);

// The filter on one variable name.
bool keep_for_agent(const std::string& name, const std::vector<std::string>& extra_names);

// The pairs of `env` that pass, in their order; values unchanged.
EnvPairs filter_agent_environment(const EnvPairs& env, const std::vector<std::string>& extra_names);

// The environment for a new agent out of the worker's: the pairs that pass,
// with the extra names that env's own KORVANE_AGENT_ENV gives.
EnvPairs agent_environment(const EnvPairs& worker_env);

}  // namespace korvane

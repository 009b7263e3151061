// The settings start-up would read from the test process's environment as it
// is at the call: for tests that set a variable (ScopedEnv) around the code
// that is built with it.
#pragma once

#include "main/read_settings.hpp"
#include "platform/env.hpp"

namespace korvane::testing {

inline ProcessSettings settings_now() { return process_settings_from(platform::env_snapshot()); }
inline AgentHost agent_host_now() { return settings_now().agents; }
inline EngineHomes engine_homes_now() { return settings_now().agents.engine_homes; }

}  // namespace korvane::testing

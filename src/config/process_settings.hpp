// The settings the process environment holds, read once at start-up
// (main/read_settings.hpp) after the settings files are loaded and former
// names carried over. Nothing sets a variable after that, so what is read
// holds for the whole run: each component is built with its part and none
// reads the environment again. Read elsewhere: the log filter (logging is
// set up before this), the command line's fallbacks (config/cli.cpp, at
// start-up too) and a child's setup after fork.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/http.hpp"

namespace korvane {

// Where this host keeps programs, the user's files and temporary files.
struct HostPaths {
  std::optional<std::string> home;    // HOME
  std::optional<std::string> path;    // PATH
  std::optional<std::string> tmpdir;  // TMPDIR
};

// The variables the engines themselves read to find their state, as they
// are: whether an empty one counts as unset is the reader's rule.
struct EngineHomes {
  std::optional<std::string> home;                // HOME
  std::optional<std::string> claude_config_dir;   // CLAUDE_CONFIG_DIR
  std::optional<std::string> claude_code_tmpdir;  // CLAUDE_CODE_TMPDIR
  std::optional<std::string> codex_home;          // CODEX_HOME
  std::optional<std::string> gemini_cli_home;     // GEMINI_CLI_HOME
  std::optional<std::string> tmpdir;              // TMPDIR
  std::optional<std::string> tmp;                 // TMP
  std::optional<std::string> temp;                // TEMP
};

// A tuning knob for tests through the binary, not a setting: a factor above 0
// and at most 1 that shortens the agent's start limits and the usage probe's
// limits, so a test need not wait them out.
inline constexpr const char* kLimitScaleVar = "KORVANE_TEST_AGENT_LIMIT_SCALE";

// The knob's factor; none unless the text is a number in (0, 1].
std::optional<double> parse_limit_scale(const std::string& text);

struct LimitScale {
  std::optional<double> factor;  // none: limits stay as they are

  std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration limit) const;
};

// What starting an agent and clearing up after it take from the host.
struct AgentHost {
  // Exactly the environment every agent starts with (agent_environment).
  EnvPairs environment;
  EngineHomes engine_homes;
  LimitScale limit_scale;
};

// Lowers how much of a batch of job events stays in memory (a byte count),
// so tests reach the temporary file with few events.
inline constexpr const char* kBatchMemoryVar = "KORVANE_TEST_EVENT_BATCH_MEMORY";

// kSpillMemoryBound unless the text is a positive byte count.
std::size_t parse_batch_memory(const std::optional<std::string>& text);

struct ProcessSettings {
  // Every variable, in the order the OS lists them.
  EnvPairs environment;
  HostPaths host;
  AgentHost agents;
  // A job event batch's bytes kept in memory before they move to a file.
  std::size_t event_batch_memory = 0;
  // The proxy and CA variables every HTTP transfer follows.
  HttpSettings http;
};

}  // namespace korvane

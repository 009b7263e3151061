/*
 * Fills the process settings from one set of environment pairs, which the settings themselves then
 * keep.
 */
#include "main/read_settings.hpp"

#include "agent_env/agent_env.hpp"

namespace korvane {

ProcessSettings process_settings_from(EnvPairs environment) {
  auto var = [&](std::string_view name) { return platform::env_value(environment, name); };
  ProcessSettings s;
  s.host = HostPaths{var("HOME"), var("PATH"), var("TMPDIR")};
  s.agents.environment = agent_environment(environment);
  s.agents.engine_homes = EngineHomes{var("HOME"),      var("CLAUDE_CONFIG_DIR"), var("CLAUDE_CODE_TMPDIR"),
                                      var("CODEX_HOME"), var("GEMINI_CLI_HOME"),   var("TMPDIR"),
                                      var("TMP"),        var("TEMP")};
  auto scale = var(kLimitScaleVar);
  // The parser runs only on a variable that is set; an unset one gives an empty scale.
  s.agents.limit_scale = LimitScale{scale ? parse_limit_scale(*scale) : std::nullopt};
  s.event_batch_memory = parse_batch_memory(var(kBatchMemoryVar));
  s.http = http_settings_from_env([&](const std::string& name) { return var(name); });
  // Moved last: `var` captures this parameter by reference, so a lookup after the move would read
  // a moved-from value.
  s.environment = std::move(environment);
  return s;
}

ProcessSettings read_process_settings() { return process_settings_from(platform::env_snapshot()); }

}  // namespace korvane

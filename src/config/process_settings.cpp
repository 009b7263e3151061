#include "config/process_settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/env.hpp"
#include "platform/spill_buffer.hpp"

namespace korvane {

std::optional<double> parse_limit_scale(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double factor = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  if (!(factor > 0.0 && factor <= 1.0)) return std::nullopt;
  return factor;
}

std::chrono::steady_clock::duration LimitScale::scaled(std::chrono::steady_clock::duration limit) const {
  if (!factor) return limit;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * *factor);
}

std::size_t parse_batch_memory(const std::optional<std::string>& text) {
  std::size_t bytes = 0;
  if (!text || text->empty()) return kSpillMemoryBound;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bytes);
  if (ec != std::errc() || end != text->data() + text->size() || bytes == 0) return kSpillMemoryBound;
  return bytes;
}

ProcessSettings process_settings_from(EnvPairs environment) {
  auto var = [&](std::string_view name) { return platform::env_value(environment, name); };
  ProcessSettings s;
  s.host = HostPaths{var("HOME"), var("PATH"), var("TMPDIR")};
  s.agents.environment = agent_environment(environment);
  s.agents.engine_homes = EngineHomes{var("HOME"),      var("CLAUDE_CONFIG_DIR"), var("CLAUDE_CODE_TMPDIR"),
                                      var("CODEX_HOME"), var("GEMINI_CLI_HOME"),   var("TMPDIR"),
                                      var("TMP"),        var("TEMP")};
  auto scale = var(kLimitScaleVar);
  s.agents.limit_scale = LimitScale{scale ? parse_limit_scale(*scale) : std::nullopt};
  s.event_batch_memory = parse_batch_memory(var(kBatchMemoryVar));
  s.http = http_settings_from_env([&](const std::string& name) { return var(name); });
  s.environment = std::move(environment);
  return s;
}

ProcessSettings read_process_settings() { return process_settings_from(platform::env_snapshot()); }

}  // namespace korvane

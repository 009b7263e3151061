/*
 * Picks the worker's variables that an agent process gets. The operator's extra names are read out
 * of the same pairs that are then filtered, and each pair is judged by its name alone, never by
 * its value. No state is kept between calls.
 */
#include "agent_env/agent_env.hpp"

#include <algorithm>
#include <string_view>

#include "platform/env.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

constexpr std::string_view kForbiddenPrefixes[] = {"KORVANE_", "PELMO_", "SUPABASE_"};

// Compared whole and byte for byte, so spellings that differ only in case, such as HTTP_PROXY and
// http_proxy, each need an entry.
constexpr std::string_view kPassedNames[] = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "TERM", "TMPDIR", "TZ", "__CF_USER_TEXT_ENCODING",
    "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SystemRoot", "SYSTEMROOT", "WINDIR",
    "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP", "ComSpec", "PATHEXT", "ProgramFiles",
    "ProgramFiles(x86)", "ProgramData", "HOMEDRIVE", "HOMEPATH", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
    "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "VOLTA_HOME", "FNM_DIR", "FNM_MULTISHELL_PATH",
};

constexpr std::string_view kPassedPrefixes[] = {
    "LC_", "XDG_", "npm_config_", "NPM_CONFIG_", "NVM_", "ANTHROPIC_",
    "CLAUDE_", "OPENAI_", "CODEX_", "GEMINI_", "GOOGLE_", "OPENCODE_",
};

bool starts_with_any(std::string_view name, const auto& prefixes) {
  return std::any_of(std::begin(prefixes), std::end(prefixes), [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

std::vector<std::string> agent_env_extra_names(const std::optional<std::string>& value) {
  std::vector<std::string> names;
  if (!value || !is_valid_utf8(*value)) return names;
  std::string_view rest = *value;
  for (;;) {
    size_t comma = rest.find(',');
    // Without a comma the count is npos and the item is the whole rest, so the last name is taken
    // before the loop ends: "A, ,B" gives A and B.
    auto item = trim_white_space(rest.substr(0, comma));
    if (!item.empty()) names.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

bool keep_for_agent(const std::string& name, const std::vector<std::string>& extra_names) {
  if (!is_valid_utf8(name)) return false;
  // Must come before the lists below: an extra name such as SUPABASE_X is refused here, whatever
  // the operator asked for.
  if (starts_with_any(name, kForbiddenPrefixes)) return false;
  if (std::find(std::begin(kPassedNames), std::end(kPassedNames), name) != std::end(kPassedNames)) return true;
  if (starts_with_any(name, kPassedPrefixes)) return true;
  // Extra names match whole names only: FOO_ lets through a variable of exactly that name, not
  // FOO_BAR.
  return std::find(extra_names.begin(), extra_names.end(), name) != extra_names.end();
}

EnvPairs filter_agent_environment(const EnvPairs& env, const std::vector<std::string>& extra_names) {
  EnvPairs out;
  for (const auto& pair : env)
    if (keep_for_agent(pair.first, extra_names)) out.push_back(pair);
  return out;
}

EnvPairs agent_environment(const EnvPairs& worker_env) {
  return filter_agent_environment(worker_env, agent_env_extra_names(platform::env_value(worker_env, kAgentEnvVar)));
}

}  // namespace korvane

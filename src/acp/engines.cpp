/*
 * Turns a list of engine ids into the argument lists that start them, and picks the engine a job
 * runs on. When building, a command from the environment goes before the built-in preset, and the
 * first bad entry fails the whole list. The order of the ids is kept throughout, so the first
 * engine that is not marked unsubscribed serves the jobs that name none. Apart from that set of
 * marked ids, nothing here keeps state between calls.
 */
#include "acp/engines.hpp"

#include <algorithm>
#include <filesystem>

#include "acp/shell_words.hpp"
#include "platform/env.hpp"
#include "platform/path_lookup.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

struct Preset {
  const char* id;
  const char* command;
};
constexpr Preset kPresets[] = {
    {"claude-code", "npx -y @agentclientprotocol/claude-agent-acp@0.85.1"},
    {"codex", "npx -y @agentclientprotocol/codex-acp@2.1.1"},
    {"gemini-cli", "gemini --acp"},
    {"opencode", "opencode acp"},
};

// Known engines for a new worker, with the program that shows each is installed.
struct KnownEngine {
  const char* id;
  const char* program;
};
constexpr KnownEngine kKnownEngines[] = {
    {"claude-code", "claude"},
    {"codex", "codex"},
    {"gemini-cli", "gemini"},
    {"opencode", "opencode"},
};
constexpr const char* kFallbackEngine = "claude-code";

// An empty id passes, so build_engines skips those before it asks.
bool valid_id(const std::string& id) {
  if (id.size() > kMaxEngineIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

const char* preset_for(const std::string& id) {
  for (const auto& p : kPresets)
    if (id == p.id) return p.command;
  return nullptr;
}

}  // namespace

// Maps "claude-code" to "CLAUDE_CODE". Since '-', '.' and '_' all become '_', the ids "a-b" and
// "a.b" read the same variable.
std::string engine_env_suffix(const std::string& id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    else out += '_';
  }
  return out;
}

Result<std::vector<Engine>> build_engines(const std::vector<std::string>& ids,
                                          const EnvPairs& environment) {
  std::vector<Engine> engines;
  for (const auto& raw : ids) {
    std::string id(trim_white_space(raw));
    if (id.empty()) continue;
    if (!valid_id(id)) return Error("invalid engine id '" + id + "' (use lowercase letters, digits, '-', '_' or '.')");
    // A repeated id is dropped and the first one keeps its place; it neither fails the list nor
    // counts towards kMaxEngines, which is checked after the loop.
    if (std::any_of(engines.begin(), engines.end(), [&](const Engine& e) { return e.id == id; })) continue;
    std::string var = kEngineCommandVarPrefix + engine_env_suffix(id);
    std::string text;
    auto override_text = platform::env_value(environment, var);
    // An override that is not valid UTF-8 counts as unset, so the preset applies, or the error
    // below for an id without one.
    if (override_text && is_valid_utf8(*override_text)) {
      text = *override_text;
    } else if (const char* preset = preset_for(id)) {
      text = preset;
    } else {
      return Error("no preset command for engine '" + id + "'; set " + var);
    }
    auto words = split_shell_words(text);
    if (!words) return Error("cannot parse the command for engine '" + id + "'");
    // Reached by an override of blanks alone, for instance: it does not fall back to the preset.
    if (words->empty()) return Error("the command for engine '" + id + "' is empty");
    engines.push_back(Engine{id, std::move(*words)});
  }
  if (engines.empty()) return Error("no engines configured (set KORVANE_ENGINES)");
  if (engines.size() > kMaxEngines) return Error("at most 16 engines per worker");
  return engines;
}

bool program_on_path(const std::string& program, const std::optional<std::string>& path) {
  if (!path) return false;
  std::vector<std::string> names{program};
  // For "claude" the names tried in each directory are "claude", "claude.exe" and "claude.cmd". A
  // suffix the program already has is replaced, not added to.
  for (const char* ext : {"exe", "cmd"}) names.push_back(std::filesystem::path(program).replace_extension(ext).string());
  for (const auto& dir : split_path_var(*path)) {
    for (const auto& name : names)
      if (path_candidate(dir, name)) return true;
  }
  return false;
}

// The ids come in the order of kKnownEngines, not of the path's directories. The result is never
// empty: with no path, or no program found, it holds kFallbackEngine alone.
std::vector<std::string> default_engine_ids(const std::optional<std::string>& path_var) {
  std::vector<std::string> ids;
  for (const auto& known : kKnownEngines)
    if (program_on_path(known.program, path_var)) ids.push_back(known.id);
  if (ids.empty()) ids.push_back(kFallbackEngine);
  return ids;
}

void UnsubscribedEngines::insert(const std::string& id) { ids_.insert(id); }

void UnsubscribedEngines::erase(const std::string& id) { ids_.erase(id); }

bool UnsubscribedEngines::contains(const std::string& id) const { return ids_.count(id) != 0; }

std::vector<Engine> logged_in_engines(const std::vector<Engine>& engines, const UnsubscribedEngines& unsubscribed) {
  std::vector<Engine> out;
  for (const auto& e : engines)
    if (!unsubscribed.ids_.count(e.id)) out.push_back(e);
  return out;
}

Result<Engine> engine_for_job(const std::vector<Engine>& engines, const UnsubscribedEngines& unsubscribed,
                              const std::optional<std::string>& job_engine) {
  // An engine named by the job is returned even when it is marked unsubscribed; the marks only
  // narrow the choice for jobs that name none.
  if (job_engine) {
    for (const auto& e : engines)
      if (e.id == *job_engine) return e;
    return Error("this worker does not run engine " + *job_engine);
  }
  auto logged_in = logged_in_engines(engines, unsubscribed);
  if (logged_in.empty()) return Error("no engine of this worker is logged in");
  return logged_in.front();
}

}  // namespace korvane

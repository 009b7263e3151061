// What the usage probe reads from an agent besides its reply lines: the
// subscription and account of "_auth/status_update" notices, the reply text
// of message chunks, and the reasoning-effort levels of a session's
// "thought_level" configuration option.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/agent_notice.hpp"
#include "engine_status/engine_status.hpp"
#include "util/json/json.hpp"

namespace korvane {

inline constexpr const char* kAuthStatusMethod = "_auth/status_update";

// Folds one notice into the subscription and account; the last complete
// update wins and replaces both. Every other notice changes nothing.
void apply_auth_status_update(EngineStatus& status, const AgentNotice& notice);

// Appends the text of an agent_message_chunk update; ignores everything else.
void append_agent_message_chunk(std::string& reply, const AgentNotice& notice);

// The effort levels of the first option of category "thought_level" and its
// current value when that is one of them; (none, none) when it offers none
// that can be set.
std::pair<std::optional<std::vector<EffortOption>>, std::optional<std::string>> read_thought_level_option(
    const std::vector<Json>& config_options);

// One entry of that option's list; none for an entry without a text value
// and for the agent's "default" pseudo-level.
std::optional<EffortOption> parse_effort_option(const Json& entry);

// True for an available_commands_update offering a command named `name`.
bool offers_command(const AgentNotice& notice, std::string_view name);

}  // namespace korvane

#include "engine_status/usage_notices.hpp"

namespace korvane {

namespace {

const Json* session_update_of_kind(const AgentNotice& notice, std::string_view kind) {
  const auto* update = std::get_if<notice::SessionUpdate>(&notice);
  if (!update) return nullptr;
  auto su = json_string(update->update, "sessionUpdate");
  if (!su || *su != kind) return nullptr;
  return &update->update;
}

}  // namespace

void apply_auth_status_update(EngineStatus& status, const AgentNotice& notice) {
  const auto* ext = std::get_if<notice::Extension>(&notice);
  if (!ext || ext->method != kAuthStatusMethod) return;
  const Json* auth = json_get(ext->params, "authStatus");
  if (!auth) return;
  auto kind = json_string(*auth, "kind");
  auto label = json_string(*auth, "label");
  if (!kind || !label) return;
  status.subscription = Subscription{*kind, *label};
  if (const Json* account = json_get(*auth, "account")) {
    status.account = Account{json_string(*account, "email"), json_string(*account, "organization")};
  } else {
    status.account.reset();
  }
}

void append_agent_message_chunk(std::string& reply, const AgentNotice& notice) {
  if (const auto* chunk = std::get_if<notice::TextChunk>(&notice)) {
    if (!chunk->thought) reply += chunk->text;
    return;
  }
  const Json* update = session_update_of_kind(notice, "agent_message_chunk");
  if (!update) return;
  const Json* content = json_get(*update, "content");
  if (!content) return;
  if (auto text = json_string(*content, "text")) reply += *text;
}

std::optional<EffortOption> parse_effort_option(const Json& entry) {
  auto value = json_string(entry, "value");
  if (!value || *value == "default") return std::nullopt;
  auto name = json_string(entry, "name");
  return EffortOption{*value, name ? *name : *value};
}

std::pair<std::optional<std::vector<EffortOption>>, std::optional<std::string>> read_thought_level_option(
    const std::vector<Json>& config_options) {
  const Json* option = nullptr;
  for (const auto& candidate : config_options) {
    auto category = json_string(candidate, "category");
    if (category && *category == "thought_level") {
      option = &candidate;
      break;
    }
  }
  if (!option) return {std::nullopt, std::nullopt};
  std::vector<EffortOption> efforts;
  if (const Json* list = json_get(*option, "options"); list && list->is_array()) {
    for (const auto& entry : *list)
      if (auto e = parse_effort_option(entry)) efforts.push_back(std::move(*e));
  }
  if (efforts.empty()) return {std::nullopt, std::nullopt};
  std::optional<std::string> current;
  if (auto value = json_string(*option, "currentValue")) {
    for (const auto& e : efforts)
      if (e.value == *value) current = *value;
  }
  return {std::move(efforts), std::move(current)};
}

bool offers_command(const AgentNotice& notice, std::string_view name) {
  const Json* update = session_update_of_kind(notice, "available_commands_update");
  if (!update) return false;
  const Json* commands = json_get(*update, "availableCommands");
  if (!commands || !commands->is_array()) return false;
  for (const auto& command : *commands) {
    auto n = json_string(command, "name");
    if (n && *n == name) return true;
  }
  return false;
}

}  // namespace korvane

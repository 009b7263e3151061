#include "acp/turn_notes.hpp"

#include <string_view>
#include <variant>

namespace korvane {

namespace {

constexpr std::string_view kSessionInfoUpdate = "session_info_update";
constexpr std::string_view kSystemErrorStatus = "systemError";
// The kinds of the permission options that refuse the call.
constexpr std::string_view kRejectKindPrefix = "reject_";

const Json* member_path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (std::string_view key : keys) {
    at = json_get(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace

bool reports_failed_turn(const Json& update) {
  if (json_string(update, "sessionUpdate") != kSessionInfoUpdate) return false;
  const Json* status = member_path(update, {"_meta", "codex", "threadStatus"});
  return status && json_string(*status, "type") == kSystemErrorStatus;
}

void TurnNotes::note(const AgentNotice& notice) {
  if (const auto* update = std::get_if<notice::SessionUpdate>(&notice)) {
    if (reports_failed_turn(update->update)) failed_ = true;
  } else if (const auto* permission = std::get_if<notice::Permission>(&notice)) {
    if (std::string_view(permission->outcome).starts_with(kRejectKindPrefix)) refused_ = true;
  }
}

Error failed_turn_error(const std::optional<std::string>& agent_text) {
  if (!agent_text || agent_text->empty()) return Error(kTurnFailedText);
  return Error(std::string(kTurnFailedText) + ": " + *agent_text);
}

}  // namespace korvane

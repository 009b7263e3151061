#include "acp/turn_notes.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "util/text.hpp"

namespace korvane {

namespace {

constexpr std::string_view kSessionInfoUpdate = "session_info_update";
constexpr std::string_view kReplyChunk = "agent_message_chunk";
constexpr std::string_view kSystemErrorStatus = "systemError";
constexpr std::string_view kActiveStatus = "active";
// Enough to show that the text was cut, also once the paths it names are
// hidden, which shortens it: as much as the cut looks at where it is shown.
constexpr std::size_t kFailedTurnTextBytes = kHiddenBytesPerShownChar * (kFailedTurnTextLimit + 1);

const Json* member_path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (std::string_view key : keys) {
    at = json_get(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

// The text of a reply chunk that came as a whole update (with more members
// than its text, such as Codex's messageId).
std::optional<std::string> reply_chunk_text(const Json& update) {
  if (json_string(update, "sessionUpdate") != kReplyChunk) return std::nullopt;
  const Json* content = json_get(update, "content");
  if (!content || json_string(*content, "type") != "text") return std::nullopt;
  return json_string(*content, "text");
}

}  // namespace

std::optional<ThreadStatus> thread_status(const Json& update) {
  if (json_string(update, "sessionUpdate") != kSessionInfoUpdate) return std::nullopt;
  const Json* status = member_path(update, {"_meta", "codex", "threadStatus"});
  if (!status) return std::nullopt;
  const std::optional<std::string> type = json_string(*status, "type");
  if (!type) return std::nullopt;
  if (*type == kSystemErrorStatus) return ThreadStatus::Failed;
  if (*type == kActiveStatus) return ThreadStatus::Working;
  return ThreadStatus::Other;
}

void TurnNotes::note(const AgentNotice& notice) {
  if (const auto* chunk = std::get_if<notice::TextChunk>(&notice)) {
    if (failed_ && !chunk->thought) keep_failure_text(chunk->text);
  } else if (const auto* update = std::get_if<notice::SessionUpdate>(&notice)) {
    if (!update->session_id.empty() && !session_id_.empty() && update->session_id != session_id_) return;
    const std::optional<ThreadStatus> status = thread_status(update->update);
    if (status == ThreadStatus::Failed || status == ThreadStatus::Working) {
      failed_ = status == ThreadStatus::Failed;
      // What is said of a failure is what follows its report.
      failure_text_.clear();
      failure_cut_short_ = false;
    } else if (failed_) {
      if (std::optional<std::string> text = reply_chunk_text(update->update)) keep_failure_text(*text);
    }
  } else if (const auto* permission = std::get_if<notice::Permission>(&notice)) {
    if (permission->refused) refused_ = true;
  }
}

void TurnNotes::keep_failure_text(std::string_view text) {
  if (failure_text_.empty()) {
    // Leading white space says nothing: the kept text starts after it.
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return;
    text.remove_prefix(static_cast<std::size_t>(trimmed.data() - text.data()));
  }
  const std::size_t room = kFailedTurnTextBytes - std::min(kFailedTurnTextBytes, failure_text_.size());
  if (text.size() > room) failure_cut_short_ = true;
  failure_text_.append(text.substr(0, room));
}

std::optional<std::string> TurnNotes::failure_text() const {
  std::string text = utf8_lossy(trim_white_space(failure_text_));
  if (text.empty()) return std::nullopt;
  return text;
}

Error failed_turn_error(const std::optional<std::string>& failure_text) {
  if (!failure_text || failure_text->empty()) return Error(kTurnFailedText);
  return Error(std::string(kTurnFailedText) + ": " + *failure_text);
}

}  // namespace korvane

// What an agent reports without being asked, in order of arrival on the
// connection's notice channel.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/json/json.hpp"

namespace korvane {

namespace notice {
// The `update` member of a session/update notification, unchanged, and the
// notification's sessionId (empty when it named none as text).
struct SessionUpdate {
  explicit SessionUpdate(Json update = Json(), std::string session_id = {})
      : update(std::move(update)), session_id(std::move(session_id)) {}
  Json update;
  std::string session_id;
};
// An update that is exactly {"content": {"text": text, "type": "text"},
// "sessionUpdate": "agent_message_chunk"} ("agent_thought_chunk" when
// `thought`), the bulk of what an agent streams, kept as its text alone.
// Such an update always arrives in this form, never as a SessionUpdate.
struct TextChunk {
  bool thought = false;
  std::string text;
  // The update it stands for.
  Json update() const;
};
// A permission request the worker has answered: the tool call's title (or
// "tool call") and the kind of the option chosen, or "cancelled"; the call's
// toolCallId when the request named one; whether the answer refused the
// call: the policy refuses, by an option of a reject kind or, where none
// was offered, by the answer "cancelled".
struct Permission {
  std::string tool;
  std::string outcome;
  std::optional<std::string> tool_call_id;
  bool refused = false;
};
// A notification whose method starts with "_"; params is null when absent.
struct Extension {
  std::string method;
  Json params;
};
}  // namespace notice

using AgentNotice = std::variant<notice::SessionUpdate, notice::TextChunk, notice::Permission, notice::Extension>;

// The TextChunk an update is, if it is one: a tree, or an object of a
// JsonStrings. Its text is taken.
std::optional<notice::TextChunk> text_chunk_of(Json& update);
std::optional<notice::TextChunk> text_chunk_of(JsonStrings& strings, std::size_t update);

}  // namespace korvane

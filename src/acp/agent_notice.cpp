#include "acp/agent_notice.hpp"

namespace korvane {

namespace {

constexpr std::string_view kMessageChunk = "agent_message_chunk";
constexpr std::string_view kThoughtChunk = "agent_thought_chunk";

// Whether `kind` names a chunk of the agent's reply or thoughts, and which.
std::optional<bool> chunk_is_thought(std::string_view kind) {
  if (kind == kMessageChunk) return false;
  if (kind == kThoughtChunk) return true;
  return std::nullopt;
}

}  // namespace

Json notice::TextChunk::update() const {
  return Json{{"content", {{"text", text}, {"type", "text"}}},
              {"sessionUpdate", thought ? kThoughtChunk : kMessageChunk}};
}

std::optional<notice::TextChunk> text_chunk_of(Json& update) {
  if (!update.is_object() || update.size() != 2) return std::nullopt;
  const Json* kind = json_get(update, "sessionUpdate");
  Json* content = json_get_mut(update, "content");
  if (!kind || !kind->is_string() || !content || !content->is_object() || content->size() != 2) return std::nullopt;
  const auto thought = chunk_is_thought(kind->get_ref<const std::string&>());
  const Json* type = json_get(*content, "type");
  Json* text = json_get_mut(*content, "text");
  if (!thought || !type || *type != "text" || !text || !text->is_string()) return std::nullopt;
  return notice::TextChunk{*thought, std::move(text->get_ref<std::string&>())};
}

std::optional<notice::TextChunk> text_chunk_of(JsonStrings& strings, std::size_t update) {
  // The update's entries follow it in the text's order, each object's
  // members after the object. Keys are distinct in each object, so four
  // entries that are the update's sessionUpdate and content and the
  // content's type and text, and nothing else in it, are exactly its shape.
  constexpr std::size_t kEntries = 4;
  if (update + kEntries > strings.count) return std::nullopt;
  if (update + kEntries < strings.count && strings.entries[update + kEntries].parent >= update) return std::nullopt;
  const JsonStrings::Entry* kind = nullptr;
  const JsonStrings::Entry* type = nullptr;
  const JsonStrings::Entry* text = nullptr;
  std::size_t content = 0;  // as an object is named: 1 + its entry's index
  for (std::size_t i = update; i < update + kEntries; ++i) {
    const JsonStrings::Entry& e = strings.entries[i];
    const std::string_view key = strings.key(e);
    if (e.parent == update && !e.object && key == "sessionUpdate") {
      kind = &e;
    } else if (e.parent == update && e.object && key == "content") {
      content = i + 1;
    } else if (content && e.parent == content && !e.object && key == "type") {
      type = &e;
    } else if (content && e.parent == content && !e.object && key == "text") {
      text = &e;
    } else {
      return std::nullopt;
    }
  }
  if (!kind || !type || !text) return std::nullopt;
  const auto thought = chunk_is_thought(strings.value(*kind));
  if (!thought || strings.value(*type) != "text") return std::nullopt;
  // The text takes the strings' storage.
  const JsonStrings::Entry& e = *text;
  std::string out = std::move(strings.text);
  strings.count = 0;
  out.resize(e.value_at + e.value_size);
  out.erase(0, e.value_at);
  if (out.capacity() > 2 * out.size() + 256) out.shrink_to_fit();
  return notice::TextChunk{*thought, std::move(out)};
}

}  // namespace korvane

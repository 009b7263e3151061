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
  const std::size_t kind = strings.find(update, "sessionUpdate");
  const std::size_t content = strings.find(update, "content");
  if (!kind || !content) return std::nullopt;
  // Keys are distinct in each object, so with these four entries and
  // nothing else in it the update has exactly its shape.
  std::size_t size = 0;
  while (update + size < strings.count && strings.entries[update + size].parent >= update) ++size;
  if (size != 4) return std::nullopt;
  const std::size_t type = strings.find(content, "type");
  const std::size_t text = strings.find(content, "text");
  const auto is_string = [&](std::size_t at) { return at && !strings.entries[at - 1].object; };
  if (!is_string(kind) || !is_string(type) || !is_string(text) || !strings.entries[content - 1].object)
    return std::nullopt;
  const auto thought = chunk_is_thought(strings.value(strings.entries[kind - 1]));
  if (!thought || strings.value(strings.entries[type - 1]) != "text") return std::nullopt;
  // The text takes the strings' storage.
  const JsonStrings::Entry& e = strings.entries[text - 1];
  std::string out = std::move(strings.text);
  strings.count = 0;
  out.resize(e.value_at + e.value_size);
  out.erase(0, e.value_at);
  if (out.capacity() > 2 * out.size() + 256) out.shrink_to_fit();
  return notice::TextChunk{*thought, std::move(out)};
}

}  // namespace korvane

#include "events/tool_texts.hpp"

#include <algorithm>
#include <utility>

#include "util/text.hpp"

namespace korvane {

namespace {

// Appends the start of to_json_text(value): all of it, or more than `bytes`
// of it.
void append_json_text_start(std::string& out, const Json& value, size_t bytes) {
  if (out.size() > bytes) return;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    size_t n = std::min(text.size(), bytes + 1 - out.size());
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;  // a character whole
    append_json_string(out, std::string_view(text).substr(0, n));
    return;
  }
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!std::exchange(first, false)) out.push_back(',');
      append_json_string(out, key);
      out.push_back(':');
      append_json_text_start(out, item, bytes);
      if (out.size() > bytes) return;
    }
    out.push_back('}');
    return;
  }
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& item : value) {
      if (!std::exchange(first, false)) out.push_back(',');
      append_json_text_start(out, item, bytes);
      if (out.size() > bytes) return;
    }
    out.push_back(']');
    return;
  }
  out += to_json_text(value);
}

}  // namespace

const std::string* update_string(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  return v ? v->get_ptr<const std::string*>() : nullptr;
}

std::string_view update_text(const Json& object, std::string_view key) {
  const std::string* s = update_string(object, key);
  return s ? std::string_view(*s) : std::string_view();
}

std::optional<std::string_view> content_block_text(const Json* block, std::string& made) {
  if (!block) return std::nullopt;
  const std::string_view type = update_text(*block, "type");
  if (type == "text") {
    if (const std::string* text = update_string(*block, "text")) return *text;
  } else if (type == "resource_link") {
    if (const std::string* uri = update_string(*block, "uri")) {
      made = "[" + *uri + "]";
      return made;
    }
  }
  return std::nullopt;
}

std::optional<std::string> content_text(const Json& content) {
  std::string out;
  bool any = false;
  auto add = [&](std::string_view a, std::string_view b = {}) {
    if (any && out.size() < kToolTextBytes) out += '\n';
    any = true;
    for (std::string_view part : {a, b}) out.append(part.substr(0, kToolTextBytes - std::min(out.size(), kToolTextBytes)));
  };
  for (const auto& item : content) {
    const std::string_view type = update_text(item, "type");
    if (type == "diff") {
      add("diff: ", update_text(item, "path"));
    } else if (type == "content") {
      std::string made;
      if (auto text = content_block_text(json_get(item, "content"), made)) add(*text);
    }
  }
  if (!any) return std::nullopt;
  return out;
}

std::string cut_text(std::string text, size_t n) {
  if (text.size() <= n) return text;
  return truncate_chars(text, n);
}

Json tool_input(Json& raw) {
  if (raw.is_string()) {
    return cut_text(std::move(raw.get_ref<std::string&>()), kToolTextLimit);
  }
  // Most inputs are far shorter than the limit, which a bound shows without
  // writing them out.
  if (json_text_chars_at_most(raw, kToolTextLimit)) return std::move(raw);
  // Past this many bytes a text surely has more characters than the limit:
  // a long input is written no further.
  std::string compact;
  append_json_text_start(compact, raw, kToolTextBytes);
  if (compact.size() <= kToolTextBytes && count_chars(compact) <= kToolTextLimit) return std::move(raw);
  return truncate_chars(compact, kToolTextLimit);
}

}  // namespace korvane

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

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the text's first n characters end: the text's size when it has no
// more.
size_t end_of_first_chars(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(text[i])) continue;
    if (chars++ == n) return i;
  }
  return text.size();
}

// Where the text's last n characters begin: 0 when it has no more.
size_t start_of_last_chars(std::string_view text, size_t n) {
  if (n == 0) return text.size();
  size_t chars = 0;
  for (size_t i = text.size(); i > 0; --i) {
    if (!is_continuation_byte(text[i - 1]) && ++chars == n) return i - 1;
  }
  return 0;
}

std::string repaired(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
}

// How much of an output's end is kept: enough bytes for every character a
// result shows, and room to take pieces before the bytes are moved.
constexpr size_t kKeptEndBytes = kToolTextBytes;
constexpr size_t kEndBytesBeforeMove = kKeptEndBytes + kKeptEndBytes / 4;

}  // namespace

// A piece is hidden a slice at a time, and each slice kept before the next.
void OutputText::append(const PathHiding& h, std::string_view piece) {
  if (hiding_.passes_as_is(h, piece)) {
    keep(piece);
    return;
  }
  std::string hidden;
  while (!piece.empty()) {
    const std::string_view slice = piece.substr(0, kHidingSliceBytes);
    piece.remove_prefix(slice.size());
    hidden.clear();
    hiding_.append(h, slice, hidden);
    keep(hidden);
  }
}

void OutputText::keep(std::string_view piece) {
  if (head_.size() < kToolTextBytes) {
    const size_t take = std::min(piece.size(), kToolTextBytes - head_.size());
    head_.append(piece.substr(0, take));
    piece.remove_prefix(take);
  }
  if (piece.empty()) return;
  if (piece.size() >= kKeptEndBytes) {
    middle_dropped_ = middle_dropped_ || !tail_.empty() || piece.size() > kKeptEndBytes;
    tail_.assign(piece.substr(piece.size() - kKeptEndBytes));
    return;
  }
  tail_.append(piece);
  if (tail_.size() > kEndBytesBeforeMove) {
    tail_.erase(0, tail_.size() - kKeptEndBytes);
    middle_dropped_ = true;
  }
}

// What the stream still holds back is the output's end once it is shown.
std::string OutputText::shown(const PathHiding& h, std::size_t limit) const {
  if (!hiding_.holds_back()) return shown_kept(limit);
  std::string rest;
  hiding_.append_rest(h, rest);
  OutputText whole = *this;
  whole.keep(rest);
  return whole.shown_kept(limit);
}

// A cut shows a quarter of what it keeps from the start, the rest from the
// end; a cut moves to a line's end where that keeps at least half the part.
std::string OutputText::shown_kept(std::size_t limit) const {
  // Most outputs fit in head_ alone, and are shown without a copy made first.
  if (tail_.empty() && count_chars(head_) <= limit) return repaired(head_);
  std::string whole;
  if (!middle_dropped_) {
    whole = head_ + tail_;
    if (count_chars(whole) <= limit) return repaired(whole);
  }
  const std::string_view start = middle_dropped_ ? std::string_view(head_) : std::string_view(whole);
  const std::string_view end = middle_dropped_ ? std::string_view(tail_) : std::string_view(whole);
  const size_t room = std::max(limit, kOutputShortestLimit) - count_chars(kOutputCutMark);
  const size_t head_chars = room / 4;

  size_t head_end = end_of_first_chars(start, head_chars);
  const size_t head_line_end = start.substr(0, head_end).rfind('\n');
  if (head_line_end != std::string_view::npos && head_line_end >= head_end / 2) head_end = head_line_end;

  size_t tail_begin = start_of_last_chars(end, room - head_chars);
  const size_t tail_line_start = end.find('\n', tail_begin);
  if (tail_line_start != std::string_view::npos && tail_line_start + 1 - tail_begin <= (end.size() - tail_begin) / 2)
    tail_begin = tail_line_start + 1;

  return repaired(start.substr(0, head_end)) + kOutputCutMark + repaired(end.substr(tail_begin));
}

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

std::optional<OutputText> content_text(const Json& content, const PathHiding& h) {
  std::optional<OutputText> out;
  for (const auto& item : content) {
    const std::string_view type = update_text(item, "type");
    std::string made;
    std::optional<std::string_view> text;
    if (type == "diff") {
      made = "diff: " + std::string(update_text(item, "path"));
      text = made;
    } else if (type == "content") {
      text = content_block_text(json_get(item, "content"), made);
    }
    if (!text) continue;
    if (out) {
      out->append(h, "\n");
    } else {
      out.emplace();
    }
    out->append(h, *text);
  }
  return out;
}

std::string cut_text(std::string text, size_t n) {
  if (text.size() <= n) return text;
  return truncate_chars(text, n);
}

// Only so much of a long input's start is hidden (see hide_then_cut).
constexpr size_t kHiddenInputBytes = kHiddenBytesPerShownChar * (kToolTextLimit + 1);

// Hiding only shortens a text: an input within the limit as it came is
// within it hidden, and is hidden with the rest of its event.
Json tool_input(Json& raw, const PathHiding& h) {
  const bool hides = !nothing_to_hide(h);
  if (raw.is_string()) {
    std::string& text = raw.get_ref<std::string&>();
    if (!hides || text.size() <= kToolTextLimit) return cut_text(std::move(text), kToolTextLimit);
    return hide_then_cut(h, text, kToolTextLimit);
  }
  if (hides && !json_text_chars_at_most(raw, kToolTextLimit)) {
    if (!json_text_chars_at_most(raw, kHiddenInputBytes)) {
      std::string compact;
      append_json_text_start(compact, raw, kHiddenInputBytes);
      if (compact.size() > kHiddenInputBytes) return hide_then_cut(h, compact, kToolTextLimit, true);
    }
    redact_json(h, raw);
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

// The texts a job's owner reads of the agent's updates: a content block's
// text, a tool call's input and a result's output, each within the limits
// of what is shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "events/path_hiding.hpp"
#include "util/json/json.hpp"

namespace korvane {

// Limits on texts shown to a job's owner, in characters.
inline constexpr size_t kToolTextLimit = 4000;
inline constexpr size_t kStreamTextLimit = 8000;
// Enough bytes of a text to cut it to kToolTextLimit characters: no unit
// the decoder reads is longer than four bytes.
inline constexpr size_t kToolTextBytes = 4 * (kToolTextLimit + 1);

// A result's output, which may come in pieces, kept as far as a result
// shows it. An output within the limit is shown whole; a longer one by its
// start and its end, the part that matters most (the error at the end of a
// long build), with kOutputCutMark where it was cut: whole lines where
// lines are not too long, else whole characters. Its paths are hidden as
// the pieces come, so the cut measures the output as the owner sees it and
// never splits a host path.
class OutputText {
 public:
  void append(const PathHiding& h, std::string_view piece);
  bool empty() const { return head_.empty() && !hiding_.holds_back(); }
  // What it holds: at most a few times what a result shows.
  std::size_t kept_bytes() const { return head_.size() + tail_.size(); }
  // The output within `limit` characters (at least kOutputShortestLimit).
  std::string shown(const PathHiding& h, std::size_t limit = kToolTextLimit) const;

 private:
  // Keeps a piece of the output, its paths hidden.
  void keep(std::string_view piece);
  std::string shown_kept(std::size_t limit) const;

  PathHidingStream hiding_;
  std::string head_;  // the first bytes, up to kToolTextBytes
  std::string tail_;  // the bytes after head_; their last kToolTextBytes at least
  bool middle_dropped_ = false;
};

inline constexpr const char* kOutputCutMark = "\n[\xE2\x80\xA6]\n";
// The smallest limit shown() honours: a start, the mark and an end.
inline constexpr std::size_t kOutputShortestLimit = 64;

// The string member `key` of an object; null when absent or not a string.
const std::string* update_string(const Json& object, std::string_view key);
// The same as a view; empty when absent or not a string.
std::string_view update_text(const Json& object, std::string_view key);

// The block's text; a view into the block, or into `made` for the texts
// made here ("[uri]" of a resource link). None for other blocks.
std::optional<std::string_view> content_block_text(const Json* block, std::string& made);

// The text of a content list: its diff and content items, one a line; none
// when no item gives a text.
std::optional<OutputText> content_text(const Json& content, const PathHiding& h);

// truncate_chars, without a copy when the text is short enough in bytes.
std::string cut_text(std::string text, size_t n);

// A tool call's input, its paths hidden: strings are cut as they are; other
// values stay JSON while their compact text fits, and become cut text
// otherwise. The value is taken.
Json tool_input(Json& raw, const PathHiding& h);

}  // namespace korvane

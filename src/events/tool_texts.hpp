// The texts a job's owner reads of the agent's updates: a content block's
// text, a tool call's input and a result's output, each within the limits
// of what is shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/json.hpp"

namespace korvane {

// Limits on texts shown to a job's owner, in characters.
inline constexpr size_t kToolTextLimit = 4000;
inline constexpr size_t kStreamTextLimit = 8000;
// Enough bytes of a text to cut it to kToolTextLimit characters: no unit
// the decoder reads is longer than four bytes.
inline constexpr size_t kToolTextBytes = 4 * (kToolTextLimit + 1);

// The string member `key` of an object; null when absent or not a string.
const std::string* update_string(const Json& object, std::string_view key);
// The same as a view; empty when absent or not a string.
std::string_view update_text(const Json& object, std::string_view key);

// The block's text; a view into the block, or into `made` for the texts
// made here ("[uri]" of a resource link). None for other blocks.
std::optional<std::string_view> content_block_text(const Json* block, std::string& made);

// The text of a content list: its diff and content items, one a line; none
// when no item gives a text. Only as much is kept as a result shows.
std::optional<std::string> content_text(const Json& content);

// truncate_chars, without a copy when the text is short enough in bytes.
std::string cut_text(std::string text, size_t n);

// A tool call's input: strings are cut as they are; other values stay JSON
// while their compact text fits, and become cut text otherwise. The value
// is taken.
Json tool_input(Json& raw);

}  // namespace korvane

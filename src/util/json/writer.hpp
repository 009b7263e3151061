// Writing JSON text: compact, on one line, members in ascending key order.
#pragma once

#include <string>
#include <string_view>

#include "util/json/value.hpp"

namespace korvane {

// How a string's U+0000 is written. PostgreSQL keeps no U+0000 in `text` or
// `jsonb` and refuses the whole statement that carries one (22P05), so every
// text bound for the backend's database replaces it with U+FFFD, as bytes
// that are not UTF-8 are replaced; an agent gets it escaped, as it was sent.
enum class NulChar { kEscape, kReplace };

// Compact text, members in ascending key order; invalid UTF-8 in strings
// (keys too) is replaced by U+FFFD instead of failing.
std::string to_json_text(const Json& value, NulChar nul = NulChar::kEscape);

// Appends the text to_json_text gives of the string `s`, quotes included,
// written straight out when it is valid UTF-8 (the writer's escapes: the
// short ones, else \u00xx for a control character); text to repair goes the
// writer's own way. The UTF-8 is checked in the same pass, eight ASCII bytes
// at a time.
void append_json_string(std::string& out, std::string_view s, NulChar nul = NulChar::kEscape);

}  // namespace korvane

// JSON on nlohmann::json. Its objects are std::map, so members are always in
// ascending byte order of their keys at every depth; to_json_text writes that
// compactly on one line. Lookups here never throw on a missing member or a
// wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace korvane {

using Json = nlohmann::json;

// Compact text, members in ascending key order; invalid UTF-8 in strings is
// replaced by U+FFFD instead of failing.
std::string to_json_text(const Json& value);

// Objects and arrays nested deeper than this are refused by parse_json, the
// same bound as the backend's reader.
inline constexpr int kJsonNestingLimit = 127;

// Parses a whole text; trailing garbage, invalid UTF-8 and nesting deeper
// than kJsonNestingLimit are errors. The error carries the parser's message.
Result<Json> parse_json(std::string_view text);

// parse_json's quick reader on its own: the value, or none whenever it has
// any doubt (an error, a float that needs checking, nesting near the limit),
// in which case parse_json decides with the thorough reader. What it accepts
// the thorough reader accepts as the same value, types included.
std::optional<Json> parse_json_quick(std::string_view text);

// A text read like parse_json, of which only some members of a top-level
// object are wanted: `values` has one place per name, holding the last
// member of that name (none when absent or when the text is no object).
// The other members are checked but never built.
struct JsonMembers {
  bool object = false;  // the text is an object
  std::vector<std::optional<Json>> values;
};
Result<JsonMembers> parse_json_members(std::string_view text, const std::vector<std::string_view>& names);

// Member lookups on objects; a non-object or a missing member gives nullptr/none.
const Json* json_get(const Json& object, std::string_view key);
Json* json_get_mut(Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);
std::optional<std::int64_t> json_int(const Json& object, std::string_view key);
std::optional<std::uint64_t> json_uint(const Json& object, std::string_view key);
std::optional<double> json_number(const Json& object, std::string_view key);

}  // namespace korvane

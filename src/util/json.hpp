// JSON on nlohmann::json. Its objects are std::map, so members are always in
// ascending byte order of their keys at every depth; to_json_text writes that
// compactly on one line. Lookups here never throw on a missing member or a
// wrong type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Appends the text to_json_text gives of the string `s`, quotes included,
// written straight out when it is valid UTF-8 (the writer's escapes: the
// short ones, else \u00xx for a control character); text to repair goes the
// writer's own way. The UTF-8 is checked in the same pass, eight ASCII bytes
// at a time.
void append_json_string(std::string& out, std::string_view s);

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

// A small object of strings and objects of strings, kept as read instead of
// as a tree: at most kMaxEntries members in all, at every depth, and every
// key once in its object. Keys and values lie in one text. An object is
// named by a number: 0 for the whole, 1 + its entry's index for a member.
struct JsonStrings {
  static constexpr std::size_t kMaxEntries = 8;
  // Offsets into the text: the reader keeps as strings only a text shorter
  // than kMaxText.
  static constexpr std::size_t kMaxText = UINT32_MAX;
  struct Entry {
    std::uint32_t key_at = 0, key_size = 0;
    std::uint32_t value_at = 0, value_size = 0;  // a string's, when not an object
    std::uint8_t parent = 0;  // the object it is in
    bool object = false;
  };
  std::string text;
  // The first `count`, in the order of the text: an object's members follow it.
  std::array<Entry, kMaxEntries> entries;
  std::size_t count = 0;

  std::string_view key(const Entry& e) const { return std::string_view(text).substr(e.key_at, e.key_size); }
  std::string_view value(const Entry& e) const { return std::string_view(text).substr(e.value_at, e.value_size); }
  // The member `name` of an object, as 1 + its entry's index; 0 when there
  // is none.
  std::size_t find(std::size_t object, std::string_view name) const;
  // An object as a tree.
  Json to_json(std::size_t object = 0) const;
};

// A text read like parse_json, of which only some members of a top-level
// object are wanted: `values` has one place per name, holding the last
// member of that name (none when absent or when the text is no object).
// The other members are checked but never built.
//
// With a strings path (names from the top-level object down, the first one
// wanted), the member at its end may be given as `strings` instead of being
// built, when it is an object that fits a JsonStrings; it is then left out
// of its parent. Otherwise it is built in its place as usual. When
// `strings_keys` names keys, a member under any other key makes it a tree
// at once: an object that cannot be of use as strings costs little.
//
// What the values built cost to hold is counted by a bound that needs no
// measuring: kJsonValueCost for each value, plus the bytes of every string
// and key. A text whose values would cost more than `max_cost` is refused
// once the count passes it, so the values made until then are all it costs.
inline constexpr std::size_t kMaxJsonMembers = 6;  // names asked for at most
inline constexpr std::size_t kJsonValueCost = 160;
struct JsonMembers {
  bool object = false;  // the text is an object
  std::array<std::optional<Json>, kMaxJsonMembers> values;  // the first names.size()
  std::optional<JsonStrings> strings;
  std::size_t cost = 0;  // of the values built
  // A value built is a whole number past the 64-bit range, which a JSON
  // value holds only as the nearest float: its digits are in the text alone.
  bool inexact_whole_number = false;
};
//
// With `passed`, the text must be one that check_json_quick finds Quick: it
// is read in pieces, and after each `passed` is told how many bytes have
// been read, which the reader never looks at again, so the caller may give
// their memory back. Nothing is then read a second time, and a text refused
// for its cost is refused before its end.
// A refusal for the cost carries JsonTooCostly.
struct JsonTooCostly {
  std::size_t max_cost = 0;
};
Result<JsonMembers> parse_json_members(std::string_view text, const std::vector<std::string_view>& names,
                                       const std::vector<std::string_view>& strings_path = {},
                                       const std::vector<std::string_view>& strings_keys = {},
                                       std::size_t max_cost = SIZE_MAX,
                                       const std::function<void(std::size_t)>& passed = {});

// What parse_json_members makes of a text, found without building anything
// and in one reading: Quick, its quick reader takes it alone (the cost
// aside); Refused, no reader takes it, also once its UTF-8 is repaired;
// Doubtful, it takes the thorough reader or a repair to tell.
enum class JsonCheck { Quick, Doubtful, Refused };
JsonCheck check_json_quick(std::string_view text);

// True when to_json_text(value) surely has at most `limit` characters, by a
// bound that needs no writing: a string byte never becomes more than six
// characters, a number more than 32. False says only that it may have more.
bool json_text_chars_at_most(const Json& value, std::size_t limit);

// Frees what a value holds, leaves first, and leaves it null. nlohmann's own
// destructor first moves every node of a tree onto a stack of its own, a
// vector it grows as it goes, and only then frees them. This recurses once
// per level instead: use it on values the readers here made (their depth is
// bounded by kJsonNestingLimit) or on small built ones.
void release_json(Json& value);

// Member lookups on objects; a non-object or a missing member gives nullptr/none.
const Json* json_get(const Json& object, std::string_view key);
Json* json_get_mut(Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);
std::optional<std::int64_t> json_int(const Json& object, std::string_view key);
std::optional<std::uint64_t> json_uint(const Json& object, std::string_view key);
std::optional<double> json_number(const Json& object, std::string_view key);

}  // namespace korvane

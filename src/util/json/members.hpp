// Reading a few members of a top-level object, the reader behind the
// agent's output lines: the members asked for are built, the rest only
// checked; one member may be kept as a handful of strings instead of a
// tree; and what the values built cost to hold is bounded while reading,
// so that a text too costly is refused before it is built whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/value.hpp"
#include "util/result.hpp"

namespace korvane {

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

}  // namespace korvane

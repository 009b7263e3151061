// Inside the value readers: the quick one, Boost.JSON's event parser driving
// a builder of nlohmann values, behind parse_json, parse_json_quick,
// check_json_quick and parse_json_members. One parser per thread, kept, so
// that its stacks and buffers are reused from text to text.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "util/json/members.hpp"
#include "util/json/value.hpp"

namespace korvane::json_detail {

// Key comparison for the reader's hot paths: most keys compared differ in
// size or in their first byte, which is decided without a call.
inline bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// The whole value, or none whenever the quick reader has any doubt.
std::optional<Json> quick_value(std::string_view text);

// parse_json_members' quick reading into `out`: `read` when the quick reader
// took the text, and `too_costly` when it stopped at the cost bound. Members
// built before it stopped may be left in `out`.
struct QuickMembers {
  bool read = false;
  bool too_costly = false;
};
QuickMembers quick_members(std::string_view text, const std::vector<std::string_view>& names,
                           const std::vector<std::string_view>& strings_path,
                           const std::vector<std::string_view>& strings_keys, std::size_t max_cost,
                           const std::function<void(std::size_t)>& passed, JsonMembers& out);

// One reading of the quick reader's events building nothing: strict about
// UTF-8 as the quick reader is, or taking strings whatever bytes they hold
// (`any_bytes`). Whole, it takes the text; Doubt, it doubts what the quick
// reader doubts; Error, it refuses the text.
enum class CheckRead { Whole, Doubt, Error };
CheckRead quick_check(std::string_view text, bool any_bytes);

}  // namespace korvane::json_detail

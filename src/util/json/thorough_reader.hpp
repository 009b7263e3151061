// Inside the value readers: the thorough one, nlohmann's own reader, which
// decides every text the quick one doubts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/error.hpp"
#include "util/json/value.hpp"
#include "util/result.hpp"

namespace korvane::json_detail {

// Whether a number's text, which a reader took for a float, is written as a
// whole number (one past the 64-bit range).
inline bool written_whole(std::string_view number) { return number.find_first_of(".eE") == std::string_view::npos; }

// parse_json_members' refusal of a text whose values cost more than
// `max_cost` (carries JsonTooCostly).
Error too_costly_error(std::size_t max_cost);

// The whole value by nlohmann's reader, refused past kJsonNestingLimit and
// once its values cost more than `max_cost` (counted as parse_json_members
// counts); a syntax error anywhere is the error reported. With `cost_out`
// and `inexact_whole_out`, what parse_json_members tells of the values.
Result<Json> parse_json_thorough(std::string_view text, std::size_t max_cost = SIZE_MAX,
                                 std::size_t* cost_out = nullptr, bool* inexact_whole_out = nullptr);

}  // namespace korvane::json_detail

/*
 * Runs two readers in turn: a text the quick one gives up on is read again from its start.
 */
#include "util/json/parse.hpp"

#include "util/json/quick_reader.hpp"
#include "util/json/thorough_reader.hpp"

namespace korvane {

Result<Json> parse_json(std::string_view text) {
  if (auto quick = json_detail::quick_value(text)) return std::move(*quick);
  // Every error comes from here, since the quick reader gives none without a reason.
  return json_detail::parse_json_thorough(text);
}

std::optional<Json> parse_json_quick(std::string_view text) { return json_detail::quick_value(text); }

}  // namespace korvane

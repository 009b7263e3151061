// Reading JSON text into a value. A quick reader (Boost.JSON's event parser
// building nlohmann values) takes nearly every text; whatever it has any
// doubt about goes to a thorough one (nlohmann's own reader), which decides.
// Both give the same value, types included, for any text both take.
#pragma once

#include <optional>
#include <string_view>

#include "util/json/value.hpp"
#include "util/result.hpp"

namespace korvane {

// Parses a whole text; trailing garbage, invalid UTF-8 and nesting deeper
// than kJsonNestingLimit are errors. The error carries the parser's message.
Result<Json> parse_json(std::string_view text);

// parse_json's quick reader on its own: the value, or none whenever it has
// any doubt (an error, a float that needs checking, nesting near the limit),
// in which case parse_json decides with the thorough reader. What it accepts
// the thorough reader accepts as the same value, types included.
std::optional<Json> parse_json_quick(std::string_view text);

}  // namespace korvane

// A bound on the length of a value's text, found without writing it.
#pragma once

#include <cstddef>

#include "util/json/value.hpp"

namespace korvane {

// True when to_json_text(value) surely has at most `limit` characters, by a
// bound that needs no writing: a string byte never becomes more than six
// characters, a number more than 32. False says only that it may have more.
bool json_text_chars_at_most(const Json& value, std::size_t limit);

}  // namespace korvane

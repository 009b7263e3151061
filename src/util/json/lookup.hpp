// Member lookups on objects: a non-object, a missing member or one of
// another type gives nullptr or none, never an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/value.hpp"

namespace korvane {

const Json* json_get(const Json& object, std::string_view key);
Json* json_get_mut(Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);
std::optional<std::int64_t> json_int(const Json& object, std::string_view key);
std::optional<std::uint64_t> json_uint(const Json& object, std::string_view key);
std::optional<double> json_number(const Json& object, std::string_view key);

}  // namespace korvane

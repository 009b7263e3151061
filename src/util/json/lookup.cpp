/*
 * Finds a member by key and gives a pointer into the object or, once the stored type is checked, a
 * copy; text is never converted, so "5" is no number.
 */
#include "util/json/lookup.hpp"

#include <cstdint>

namespace korvane {

const Json* json_get(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

Json* json_get_mut(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> json_int(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    // An unsigned number counts as an integer too, so without this test 9223372036854775808 would
    // come out negative.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v->get<std::int64_t>();
  }
  // A float gives none even when whole: 5.0 is not taken as 5.
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A number stored as signed passes when not negative; -1 gives none instead of wrapping to
  // 18446744073709551615.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> json_number(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  // Whole numbers are converted too, and past 2^53 may be rounded: 9007199254740993 gives
  // 9007199254740992.
  return v->get<double>();
}

}  // namespace korvane

#include "util/json.hpp"

namespace korvane {

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
  // The parser itself keeps its own stack and copes with any depth, but
  // copying, comparing and writing a value recurse once per level; refusing
  // deep text here bounds all of them.
  bool too_deep = false;
  auto depth_guard = [&](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // `depth` counts the containers around the one that opens.
    if (opens && depth >= kJsonNestingLimit) too_deep = true;
    return !too_deep;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), depth_guard);
    if (too_deep) return Error("nested deeper than " + std::to_string(kJsonNestingLimit) + " levels");
    return value;
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

const Json* json_get(const Json& object, std::string_view key) {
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
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> json_number(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace korvane

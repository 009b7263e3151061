/*
 * Measures a value by walking it and charging each part its longest possible text against one
 * budget passed by reference through the recursion. The walk stops at the first charge that does
 * not fit.
 */
#include "util/json/text_budget.hpp"

#include <string>

namespace korvane {

namespace {

// What json_text_chars_at_most bounds, taken from `budget`; false once it is
// spent. Recurses once per level, as writing the text does.
bool spend_text_budget(const Json& value, std::size_t& budget) {
  const auto spend = [&](std::size_t n) {
    if (n > budget) return false;
    budget -= n;
    return true;
  };
  // Dividing first keeps 6 * size from overflowing; the 2 is for the quotes. A budget of 20 admits
  // three bytes (6 * 3 + 2 = 20) but not four.
  const auto spend_string = [&](const std::string& text) {
    return text.size() <= budget / 6 && spend(6 * text.size() + 2);
  };
  switch (value.type()) {
    case Json::value_t::null:
      return spend(4);
    case Json::value_t::boolean:
      return spend(5);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return spend(32);
    case Json::value_t::string:
      return spend_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      // Brackets and a comma per item, charged before any item is visited.
      if (!spend(2 + value.size())) return false;
      for (const auto& item : value)
        if (!spend_text_budget(item, budget)) return false;
      return true;
    case Json::value_t::object:
      // Braces, then a colon and a comma per member.
      if (!spend(2 + 2 * value.size())) return false;
      for (const auto& [key, item] : value.items())
        if (!spend_string(key) || !spend_text_budget(item, budget)) return false;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool json_text_chars_at_most(const Json& value, std::size_t limit) {
  std::size_t budget = limit;
  return spend_text_budget(value, budget);
}

}  // namespace korvane

// Helpers of the JSON readers' tests: comparing values kind for kind, and
// texts made to a size.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "util/json/value.hpp"

namespace korvane::testing {

// Same value and same kinds at every depth (nlohmann's == calls 5 and 5u equal
// and would hide an integer read as unsigned or the other way round).
inline bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
      return true;
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

inline std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

inline std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace korvane::testing

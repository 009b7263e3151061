// What Boost.JSON's event parser asks of a handler beside its events, for
// the readers that drive it (quick_reader.cpp, string_finder.cpp): no size
// limits of its own, since each reader bounds what it holds itself.
#pragma once

#include <cstddef>

#include <boost/json/basic_parser.hpp>

namespace korvane::json_detail {

struct EventHandlerBase {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
};

}  // namespace korvane::json_detail

/*
 * Builds Errors from system codes; errno_error uses std::generic_category, so its payload compares
 * with std::errc values.
 */
#include "util/os_error.hpp"

#include <cstring>
#include <string>

namespace korvane {

Error fs_error(const std::error_code& ec) { return Error::typed(ec.message(), ec); }

Error errno_error(int code) { return fs_error(std::error_code(code, std::generic_category())); }

Error os_error(int code) {
  return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

}  // namespace korvane

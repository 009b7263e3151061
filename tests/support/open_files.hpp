// How many open descriptors of this process refer to a file in a directory,
// for tests that check a temporary file went away with its owner.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace korvane::testing {

inline std::size_t open_files_in(const std::filesystem::path& dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && target.string().rfind(dir.string() + "/", 0) == 0) ++count;
  }
  return count;
}

}  // namespace korvane::testing

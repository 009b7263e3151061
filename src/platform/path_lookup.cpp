/*
 * Resolves a bare program name by splitting the PATH text and probing its directories in turn up
 * to the first hit.
 */
#include "platform/path_lookup.hpp"

#include <system_error>

namespace korvane {

std::vector<std::filesystem::path> split_path_var(std::string_view path_var) {
  std::vector<std::filesystem::path> out;
  size_t start = 0;
  for (;;) {
    auto sep = path_var.find(':', start);
    // "/a::/b" gives "/a", "" and "/b"; a name joined to the empty path stays relative, hence the
    // current directory.
    out.emplace_back(std::string(path_var.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start)));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

std::optional<std::filesystem::path> path_candidate(const std::filesystem::path& dir, std::string_view name) {
  auto candidate = dir / std::string(name);
  std::error_code ec;
  // With `ec` passed, a missing or unreadable directory is a miss, not an exception.
  if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_var) {
  for (const auto& dir : split_path_var(path_var)) {
    if (auto hit = path_candidate(dir, name)) return hit;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_on_path(std::string_view name,
                                                     const std::optional<std::string>& path_var) {
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  // Unset differs from empty: an empty PATH still yields one empty entry and searches the current
  // directory.
  if (!path_var) return std::nullopt;
  return find_on_path(name, *path_var);
}

}  // namespace korvane

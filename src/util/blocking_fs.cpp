#include "util/blocking_fs.hpp"

#include <system_error>

namespace korvane {

Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

Task<Status> remove_tree(std::filesystem::path path) {
  return on_pool([path = std::move(path)]() -> Status {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fs_error(ec);
    return {};
  });
}

Task<Status> create_dirs(std::filesystem::path path) {
  return on_pool([path = std::move(path)]() -> Status {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fs_error(ec);
    return {};
  });
}

Task<Status> remove_file(std::filesystem::path path) {
  return on_pool([path = std::move(path)]() -> Status {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fs_error(ec);
    return {};
  });
}

}  // namespace korvane

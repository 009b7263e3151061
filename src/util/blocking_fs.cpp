#include "util/blocking_fs.hpp"

#include <system_error>

namespace korvane {

Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

namespace {

namespace fs = std::filesystem;

// One file-system call on `path` that reports through an error code, on the pool.
template <class Call>
Task<Status> path_call(fs::path path, Call call) {
  return on_pool([path = std::move(path), call]() -> Status {
    std::error_code ec;
    call(path, ec);
    if (ec) return fs_error(ec);
    return {};
  });
}

}  // namespace

Task<Status> remove_tree(fs::path path) {
  return path_call(std::move(path), [](const fs::path& p, std::error_code& ec) { fs::remove_all(p, ec); });
}

Task<Status> create_dirs(fs::path path) {
  return path_call(std::move(path), [](const fs::path& p, std::error_code& ec) { fs::create_directories(p, ec); });
}

Task<Status> remove_file(fs::path path) {
  return path_call(std::move(path), [](const fs::path& p, std::error_code& ec) { fs::remove(p, ec); });
}

}  // namespace korvane

#include "util/blocking_fs.hpp"

#include <exception>
#include <system_error>

#include "platform/regular_file.hpp"

namespace korvane {

namespace {

// Runs f on the pool; an exception out of the task itself is the pool's failure.
template <class F>
auto on_pool(F f) -> Task<std::invoke_result_t<F>> {
  try {
    co_return co_await run_blocking(std::move(f));
  } catch (const boost::system::system_error& e) {
    // The caller's own cancellation passes on unchanged.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return Error(kBackgroundTaskFailed);
}

}  // namespace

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

Task<Status> write_file(std::filesystem::path path, std::string content) {
  return on_pool([path = std::move(path), content = std::move(content)]() -> Status {
    return replace_file(path, content);
  });
}

Task<Result<FileContent>> read_regular_file(std::filesystem::path path, std::uint64_t max_size) {
  return on_pool([path = std::move(path), max_size]() -> Result<FileContent> {
    KV_TRY(OpenedFile file, open_regular_for_reading(path, FinalLink::Refuse));
    FileContent out{file.size, std::nullopt};
    if (file.size > max_size) return out;
    KV_TRY(out.content, read_rest(file));
    return out;
  });
}

}  // namespace korvane

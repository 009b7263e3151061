/*
 * Lets coroutines await plain file system calls that run on the blocking pool. Each operation
 * packs its work into a lambda for on_pool, which passes on the lambda's own result or puts a
 * fixed error in place of a stray exception. Paths and content are moved into the lambda, so the
 * work does not depend on the caller's variables.
 */
#include "runner/blocking_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace korvane {

namespace {

Error errno_error() { return fs_error(std::error_code(errno, std::generic_category())); }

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

Status write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    // write() may take less than it was offered: if 6 of 10 bytes go out, the next round starts at
    // offset 6 with 4 left.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

// A path that does not exist is a success, since remove_all reports no error for it.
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

Task<Status> write_file(std::filesystem::path path, std::string content) {
  return on_pool([path = std::move(path), content = std::move(content)]() -> Status {
    // O_TRUNC empties an existing file at once, so a write that fails later leaves partial
    // content, not the old one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_error();
    Status written = write_all(fd, content);
    // close() comes first in the condition so that it runs even after a failed write, whose error
    // then wins over that of close().
    if (::close(fd) != 0 && written.ok()) return errno_error();
    return written;
  });
}

Task<Result<std::uint64_t>> file_size_of(std::filesystem::path path) {
  return on_pool([path = std::move(path)]() -> Result<std::uint64_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_error();
    return static_cast<std::uint64_t>(st.st_size);
  });
}

Task<Result<std::string>> read_file(std::filesystem::path path) {
  return on_pool([path = std::move(path)]() -> Result<std::string> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error();
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Taken before close(), which may overwrite errno.
        Error e = errno_error();
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  });
}

}  // namespace korvane

// Filesystem calls that go to the blocking pool, for coroutines that must not
// stall the executor on the disk. Each returns the operating system's message
// without a context; a pool task that fails on its own is "background task
// failed", the one text for that failure wherever pool work is awaited.
#pragma once

#include <exception>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "util/async/blocking_pool.hpp"
#include "util/os_error.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr const char* kBackgroundTaskFailed = "background task failed";

// Runs f on the pool; an exception out of the task itself is the pool's
// failure, while the caller's own cancellation passes on unchanged.
template <class F>
auto on_pool(F f) -> Task<std::invoke_result_t<F>> {
  try {
    co_return co_await run_blocking(std::move(f));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return Error(kBackgroundTaskFailed);
}

// True when the chain carries a file-system error saying that the disk takes
// no more data: it is full (ENOSPC), over quota (EDQUOT) or read-only
// (EROFS). A folder that refuses one job's files this way refuses the next
// job's as well.
bool refuses_new_data(const Error& error);

// Removes the entry at `path` with everything below it, holding a few
// descriptors whatever the depth, and taking no path longer than `path`
// itself. Links are removed, never followed. Each folder is made readable,
// writable and searchable for its owner before it is emptied: an agent may
// leave folders locked (0555, 000), and a worker that is not root could not
// remove them otherwise. An entry already gone is no error.
Task<Status> remove_tree(std::filesystem::path path);
// The same in the calling thread, for callers that may block it.
Status remove_tree_now(const std::filesystem::path& path);
Task<Status> create_dirs(std::filesystem::path path);
// Removes one file or empty directory; an entry already gone is no error.
Task<Status> remove_file(std::filesystem::path path);

// The file that probe_writable writes in the folder it checks.
inline constexpr const char* kWriteProbeName = ".korvane-write-probe";
// Writes a small file in `dir` and removes it again: whether the folder can
// hold new data now. Fails with the system's message.
Task<Status> probe_writable(std::filesystem::path dir);

}  // namespace korvane

// Filesystem calls that go to the blocking pool, for coroutines that must not
// stall the executor on the disk. Each returns the operating system's message
// without a context; a pool task that fails on its own is "background task
// failed", the one text for that failure wherever pool work is awaited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/async.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr const char* kBackgroundTaskFailed = "background task failed";

// The system's text for an error code, as a job's owner sees it.
Error fs_error(const std::error_code& ec);

Task<Status> remove_tree(std::filesystem::path path);
Task<Status> create_dirs(std::filesystem::path path);
// Removes one file or empty directory; an entry already gone is no error.
Task<Status> remove_file(std::filesystem::path path);
// Creates the file, or puts a new one in the place of the entry of that name
// (a link left there is replaced, never written through).
Task<Status> write_file(std::filesystem::path path, std::string content);

// A regular file's size and, unless it is larger than `max_size`, its
// content, both through one descriptor that was opened without blocking and
// not through a final link. Anything else is refused with NotRegularFile.
struct FileContent {
  std::uint64_t size = 0;
  std::optional<std::string> content;  // none when larger than the limit
};
Task<Result<FileContent>> read_regular_file(std::filesystem::path path, std::uint64_t max_size);

}  // namespace korvane

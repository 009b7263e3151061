// The regular-file operations that jobs need, on the blocking pool: each
// opens through regular_file's rules and returns the system's message
// without a context, "background task failed" when the pool task itself
// fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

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
// The same for the file `below` inside the open folder `dir`, no folder on
// the way taken through a link (see open_regular_below). `dir` must stay
// open until the task has ended.
Task<Result<FileContent>> read_regular_file_below(int dir, std::filesystem::path below, std::uint64_t max_size);

}  // namespace korvane

// File operations of the job runner that go to the blocking pool. Each
// returns the operating system's message without a context; a pool task that
// fails on its own is "background task failed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/async.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr const char* kBackgroundTaskFailed = "background task failed";

// The system's text for an error code, as a job's owner sees it.
Error fs_error(const std::error_code& ec);

Task<Status> remove_tree(std::filesystem::path path);
Task<Status> create_dirs(std::filesystem::path path);
// Creates the file or replaces the content of one of that name.
Task<Status> write_file(std::filesystem::path path, std::string content);
// The size, following links.
Task<Result<std::uint64_t>> file_size_of(std::filesystem::path path);
Task<Result<std::string>> read_file(std::filesystem::path path);

}  // namespace korvane

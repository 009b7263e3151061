// Where settings live: the settings directory, the worker's name and the
// root of the job workspaces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace korvane {

// `.korvane-worker` under HOME, or the former `.pelmo-worker` when only that
// exists; none when HOME is unset. Never created here.
std::optional<std::filesystem::path> config_dir();

// The given name unchanged (the empty text too), else the host name.
std::string worker_name(const std::optional<std::string>& name);

// The given work_dir unchanged, else `jobs` in the settings directory, else
// the error "HOME is not set; pass --work-dir".
Result<std::filesystem::path> work_root(const std::optional<std::string>& work_dir);

}  // namespace korvane

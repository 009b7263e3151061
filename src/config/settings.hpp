// Where settings live: the settings directory, the worker's name, the root
// of the job workspaces, and the carry-over of settings from their former
// PELMO_ names to the current KORVANE_ names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace korvane {

// `.korvane-worker` under the HOME value `home`, or the former
// `.pelmo-worker` when only that exists; none when HOME is unset. Never
// created here.
std::optional<std::filesystem::path> config_dir(const std::optional<std::string>& home);

// The given name unchanged (the empty text too), else the host name.
std::string worker_name(const std::optional<std::string>& name);

// The given work_dir unchanged, else `jobs` in the settings directory, else
// the error "HOME is not set; pass --work-dir".
Result<std::filesystem::path> work_root(const std::optional<std::string>& work_dir,
                                        const std::optional<std::string>& home);

// For a variable PELMO_<rest> whose KORVANE_<rest> is unset (the empty text
// counts as set): the pair (KORVANE_<rest>, value). Otherwise none.
std::optional<std::pair<std::string, std::string>> legacy_env_filter(const std::string& name,
                                                                     const std::string& value);

// Sets KORVANE_<rest> from every PELMO_<rest> that legacy_env_filter lets
// through and returns those former names, sorted by their bytes. Variables
// whose name or value is not valid UTF-8 are left alone. Start-up only: it
// changes the environment.
std::vector<std::string> copy_legacy_env();

}  // namespace korvane

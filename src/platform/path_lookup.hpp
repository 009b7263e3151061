// Finding programs on PATH the way the agent will: every directory in order,
// the bare name joined to it, the first existing regular file wins. No
// file-name extension is ever added.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The directories of a PATH value, by the platform's rules: entries
// separated by ':', an empty entry standing for the current directory.
std::vector<std::filesystem::path> split_path_var(std::string_view path_var);

// dir joined with name when that is an existing regular file (links followed).
std::optional<std::filesystem::path> path_candidate(const std::filesystem::path& dir, std::string_view name);

// The first candidate over the directories of `path_var`.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_var);

// The file a bare program name stands for on the PATH value `path_var`;
// none for a name containing '/', with PATH unset (none), or when nothing
// is found.
std::optional<std::filesystem::path> resolve_on_path(std::string_view name,
                                                     const std::optional<std::string>& path_var);

}  // namespace korvane

// Rules for files inside a job workspace: path containment for the agent's
// file requests, safe and unique file names, listings.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace korvane {

// The path to use for an agent's file request, kept inside `root` (which is
// canonical). Fails with one message and no causes; creates nothing.
Result<std::filesystem::path> resolve_workspace_path(const std::filesystem::path& root, std::string_view requested);

}  // namespace korvane

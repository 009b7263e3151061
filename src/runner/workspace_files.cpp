#include "runner/workspace_files.hpp"

namespace korvane {

// Placeholder until the workspace rules land.
Result<std::filesystem::path> resolve_workspace_path(const std::filesystem::path&, std::string_view requested) {
  return Error("path is outside the job workspace: " + std::string(requested));
}

}  // namespace korvane

// The path rules of a workspace: where a path an agent asks for lands, kept
// inside the workspace root as written and after links are followed. Plain
// functions with no state of their own; failures go back to the caller.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace korvane {

// The path to use for an agent's file request, kept inside `root` (which is
// canonical). A relative request is joined to the root. The request must stay
// inside the root both as written (after "." and ".." are resolved lexically)
// and after links are followed from its nearest existing ancestor. Returns
// the lexically normalised path, not the canonical one. A request holding a
// NUL byte names no file and is refused before anything is looked at. Fails
// with one message and no causes; creates nothing.
Result<std::filesystem::path> resolve_workspace_path(const std::filesystem::path& root, std::string_view requested);

// Where a path accepted by resolve_workspace_path lands right now: the
// canonical form of the entry, or, for names that do not exist yet, the
// canonical form of their nearest existing ancestor joined with them; checked
// once more to lie inside
// `root`. Opening the result with O_NOFOLLOW keeps a link put in place after
// the check from leading the worker elsewhere. Fails with the same texts as
// resolve_workspace_path ("{}" being `requested`).
Result<std::filesystem::path> workspace_target(const std::filesystem::path& root, const std::filesystem::path& resolved,
                                               std::string_view requested);

}  // namespace korvane

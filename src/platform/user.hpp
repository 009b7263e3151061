// The user the worker runs as, and whether a folder is that user's own.
#pragma once

#include <filesystem>

namespace korvane::platform {

// The real user id of this process, as agents started by it see it.
unsigned long user_id();

// True when `path` itself (a link is not followed) is a folder owned by
// user_id(). A folder in a place every user can write to is trusted only then.
bool is_own_folder(const std::filesystem::path& path);

}  // namespace korvane::platform

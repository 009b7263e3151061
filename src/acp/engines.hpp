// The engine list: known engine ids, their preset commands and overrides.
#pragma once

#include <string>
#include <vector>

namespace korvane {

// True when `program` is found as a regular file in a directory of PATH.
bool program_on_path(const std::string& program);

// The known engines whose program is on PATH, in table order, or just
// "claude-code" when none is.
std::vector<std::string> default_engine_ids();

}  // namespace korvane

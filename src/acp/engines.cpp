#include "acp/engines.hpp"

namespace korvane {

// Placeholders until the engine list lands.
bool program_on_path(const std::string&) { return false; }
std::vector<std::string> default_engine_ids() { return {"claude-code"}; }

}  // namespace korvane

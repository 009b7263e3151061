// Text helpers shared by the engine list, the agent environment and the
// connection's line reader.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Removes Unicode white space (the White_Space property) at both ends of a
// UTF-8 text; invalid sequences (overlong forms of a blank included) are
// never white space and are kept as they are.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace korvane

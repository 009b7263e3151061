// The tool calls that were shown (or are held) and have had no result, so
// that a run that ends with calls still going can close each with a result
// saying why. Only the most recent kOpenCallLimit are known: an agent that
// leaves more open than that is not followed further.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr size_t kOpenCallLimit = 64;

// Call ids, oldest first.
using OpenCalls = std::vector<std::string>;
void open_call(OpenCalls& calls, const std::string& id);
void end_call(OpenCalls& calls, std::string_view id);

}  // namespace korvane

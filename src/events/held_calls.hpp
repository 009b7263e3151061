// Tool calls held back for their details. Agents may send a tool call before
// its details are known (its title, input and locations follow in updates
// that carry only what changed), so a call's event waits until the call
// starts, ends or asks, until anything but another call's events is
// recorded, or for a few ticks; what comes later is kept for its result.
// Agents run calls side by side, so one call's events never settle
// another's. Bounds: calls held at once, calls whose content is kept, calls
// known to be open.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/json.hpp"

namespace korvane {

inline constexpr size_t kHeldCallLimit = 16;
inline constexpr size_t kKeptCallOutputs = 64;
inline constexpr int kHeldCallTicks = 3;
inline constexpr size_t kOpenCallLimit = 64;

// A tool call whose event waits for the details its updates bring.
struct HeldCall {
  std::string id;
  std::string title;
  Json data;      // the event's data so far
  int ticks = 0;  // ticks it has waited
};

// The text of the latest content an unfinished call's updates brought.
struct CallOutput {
  std::string id;
  std::string text;
};

using HeldCalls = std::vector<HeldCall>;  // in arrival order

// The held call with this id, or end().
HeldCalls::iterator find_held_call(HeldCalls& calls, std::string_view id);

// Counts a tick for every held call; returns the end of the calls up to the
// last that has waited kHeldCallTicks ticks (begin() when none has).
HeldCalls::iterator tick_held_calls(HeldCalls& calls);

// Keeps the text as the call's latest output, replacing the one before; none
// forgets it. Kept for the most recent kKeptCallOutputs calls only, oldest
// first.
void keep_call_output(std::vector<CallOutput>& outputs, const std::string& id, std::optional<std::string> text);

// Takes the call's latest output out.
std::optional<std::string> take_call_output(std::vector<CallOutput>& outputs, const std::string& id);

// The ids of the calls that were shown (or are held) and have had no result,
// oldest first. Only the most recent kOpenCallLimit are known: an agent that
// leaves more open than that is not followed further.
using OpenCalls = std::vector<std::string>;
void open_call(OpenCalls& calls, const std::string& id);
void end_call(OpenCalls& calls, std::string_view id);

}  // namespace korvane

// Tool calls held back for their details. Agents may send a tool call before
// its details are known (its title, input and locations follow in updates
// that carry only what changed), so a call's event waits until the call
// starts, ends or asks, until anything but another call's events is
// recorded, or for a few ticks. Agents run calls side by side, so one call's
// events never settle another's. At most kHeldCallLimit calls are held at
// once. An agent may also ask a permission for a call before it sends the
// call: the permission's event then waits for the call's, which comes
// first, as long as a held call would wait; once the call has come, it
// waits with the call for the call's details and follows its event.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "events/job_event.hpp"
#include "util/json/json.hpp"

namespace korvane {

inline constexpr size_t kHeldCallLimit = 16;
inline constexpr int kHeldCallTicks = 3;

// The event of a permission asked for a call not sent yet.
struct HeldPermission {
  std::string call_id;
  JobEvent event;
  int ticks = 0;  // ticks it has waited
};
using HeldPermissions = std::vector<HeldPermission>;  // in arrival order

// A tool call whose event waits for the details its updates bring.
struct HeldCall {
  std::string id;
  std::string title;
  Json data;      // the event's data so far
  int ticks = 0;  // ticks it has waited
  HeldPermissions asked;  // asked for before the call came; they follow its event
};

using HeldCalls = std::vector<HeldCall>;  // in arrival order

// The held call with this id, or end().
HeldCalls::iterator find_held_call(HeldCalls& calls, std::string_view id);

// Counts a tick for every held call; returns the end of the calls up to the
// last that has waited kHeldCallTicks ticks (begin() when none has).
HeldCalls::iterator tick_held_calls(HeldCalls& calls);

// Counts a tick for every held permission; returns the end of those up to
// the last that has waited kHeldCallTicks ticks (begin() when none has).
HeldPermissions::iterator tick_held_permissions(HeldPermissions& permissions);

// The end of the calls that have waited through a tick: calls are held in
// arrival order, so those come first.
HeldCalls::iterator overdue_held_calls(HeldCalls& calls);

}  // namespace korvane

/*
 * Finds held calls and ages the held lists; the tick and overdue functions return the end of a
 * leading range for the caller to release.
 */
#include "events/held_calls.hpp"

#include <algorithm>

namespace korvane {

HeldCalls::iterator find_held_call(HeldCalls& calls, std::string_view id) {
  return std::find_if(calls.begin(), calls.end(), [&](const HeldCall& c) { return c.id == id; });
}

HeldCalls::iterator tick_held_calls(HeldCalls& calls) {
  auto upto = calls.begin();
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    // No early exit, since later calls need their tick too: ticks 2, 2, 0 become 3, 3, 1 and the
    // result points at the third call.
    if (++it->ticks >= kHeldCallTicks) upto = it + 1;
  }
  return upto;
}

HeldPermissions::iterator tick_held_permissions(HeldPermissions& permissions) {
  auto upto = permissions.begin();
  for (auto it = permissions.begin(); it != permissions.end(); ++it) {
    if (++it->ticks >= kHeldCallTicks) upto = it + 1;
  }
  return upto;
}

HeldCalls::iterator overdue_held_calls(HeldCalls& calls) {
  return std::find_if(calls.begin(), calls.end(), [](const HeldCall& call) { return call.ticks == 0; });
}

}  // namespace korvane

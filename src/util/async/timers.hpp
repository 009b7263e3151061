// Sleeping on the event loop's timers.
#pragma once

#include <chrono>

#include "util/async/async.hpp"

namespace korvane {

Task<void> sleep_for(std::chrono::steady_clock::duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point t, OnCancel on_cancel = OnCancel::Throw);

}  // namespace korvane

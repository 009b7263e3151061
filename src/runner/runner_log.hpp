// The log target of the job runner and the job wrapper around it.
#pragma once

namespace korvane {

inline constexpr const char* kRunnerTarget = "korvane_worker::runner";

}  // namespace korvane

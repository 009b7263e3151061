// The worker loop: one `run` from registration to the orderly stop. This
// file: the worker-wide state that the loop builds once and lends to every
// job it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "acp/engines.hpp"
#include "builtin/host_tools.hpp"
#include "config/cli.hpp"

namespace korvane {

// A job gets at least this long, whatever the setting says.
inline constexpr std::chrono::seconds kMinJobTimeout{10};

// Timings of a job's prompt run. The defaults are the worker's; tests shorten
// them to keep their waits small.
struct PromptTimings {
  // How often the events collected while the agent works are written.
  std::chrono::steady_clock::duration event_tick = std::chrono::milliseconds(1500);
  // How long an agent asked to stop (session/cancel) gets to answer.
  std::chrono::steady_clock::duration cancel_grace = std::chrono::seconds(20);
};

// Built once per `run` (run_worker) and lent to each job for its whole run.
// Holds a mutex (unsubscribed_engines), so it is built in place and never
// moved.
struct WorkerContext {
  HostTools host_tools;
  // In configuration order.
  std::vector<Engine> engines;
  // Updated by the engine status refresh, read when claiming and choosing
  // a job's engine.
  UnsubscribedEngines unsubscribed_engines;
  // Bounds a job's prompt run: the setting, at least kMinJobTimeout.
  std::chrono::seconds job_timeout = std::chrono::seconds(3600);
  PermissionPolicy permission_policy = PermissionPolicy::Allow;
  // Job workspaces are <work_root>/<job id>; read by the job wrapper only.
  std::filesystem::path work_root;
  bool keep_workspaces = false;
  PromptTimings prompt_timings;
};

}  // namespace korvane

// The job runner: the worker-wide state a job's run reads, built once by
// whoever runs jobs and lent to each run for its whole length.
#pragma once

#include <chrono>
#include <vector>

#include "acp/engines.hpp"
#include "builtin/host_tools.hpp"
#include "config/permission_policy.hpp"
#include "config/process_settings.hpp"
#include "runner/prompt_run.hpp"

namespace korvane {

// Holds a mutex (unsubscribed_engines), so it is built in place and never
// moved.
struct RunnerContext {
  HostTools host_tools;
  // In configuration order.
  std::vector<Engine> engines;
  // Updated by the engine status refresh, read when claiming and choosing
  // a job's engine.
  UnsubscribedEngines unsubscribed_engines;
  // Bounds a job's prompt run; whoever builds the context enforces its
  // minimum.
  std::chrono::seconds job_timeout = std::chrono::seconds(3600);
  PermissionPolicy permission_policy = PermissionPolicy::Allow;
  PromptTimings prompt_timings;
  // Every agent's environment, the engines' folders and the start limits'
  // test scale, as start-up read them.
  AgentHost agents;
};

}  // namespace korvane

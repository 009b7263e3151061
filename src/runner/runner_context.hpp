// The job runner: the worker-wide state a job's run reads, built once by
// whoever runs jobs and lent to each run for its whole length.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include "acp/engines.hpp"
#include "builtin/host_tools.hpp"
#include "config/permission_policy.hpp"
#include "config/process_settings.hpp"
#include "runner/prompt_run.hpp"

namespace korvane {

// What a job's run takes from the worker's settings, fixed once it starts.
struct RunnerConfig {
  HostTools host_tools;
  // In configuration order.
  std::vector<Engine> engines;
  // Bounds a job's prompt run; whoever builds the context enforces its
  // minimum.
  std::chrono::seconds job_timeout = std::chrono::seconds(3600);
  PermissionPolicy permission_policy = PermissionPolicy::Allow;
  PromptTimings prompt_timings;
  // Every agent's environment, the engines' folders and the start limits'
  // test scale, as start-up read them.
  AgentHost agents;
};

// The settings and what the worker learns about its engines meanwhile.
struct RunnerContext : RunnerConfig {
  RunnerContext() = default;
  explicit RunnerContext(RunnerConfig config) : RunnerConfig(std::move(config)) {}

  // Updated by the engine status refresh, read when claiming and choosing
  // a job's engine.
  UnsubscribedEngines unsubscribed_engines;
};

}  // namespace korvane

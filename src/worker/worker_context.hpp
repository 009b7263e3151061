// The worker loop: one `run` from registration to the orderly stop. This
// file: the worker-wide state that the loop builds once and lends to every
// job it runs, the runner's share of it and what only the job wrapper reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <utility>

#include "config/process_settings.hpp"
#include "platform/spill_buffer.hpp"
#include "runner/runner_context.hpp"

namespace korvane {

// A job gets at least this long, whatever the setting says.
inline constexpr std::chrono::seconds kMinJobTimeout{10};

// Where jobs' workspaces go; read by the job wrapper only.
struct WorkspaceConfig {
  // Job workspaces are <work_root>/<job id>.
  std::filesystem::path work_root;
  bool keep_workspaces = false;
  // HOME (hidden in the job's events) and TMPDIR (where a large event
  // batch waits), as start-up read them.
  HostPaths host;
  // A job event batch's bytes kept in memory before they move to a file.
  std::size_t event_batch_memory = kSpillMemoryBound;
};

// What the worker's context is built from. The runner's job_timeout is the
// setting, at least kMinJobTimeout.
struct WorkerConfig {
  RunnerConfig runner;
  WorkspaceConfig workspaces;
};

// Built once per `run` (run_worker) and lent to each job for its whole run:
// the runner reads its RunnerContext share.
struct WorkerContext : RunnerContext, WorkspaceConfig {
  WorkerContext() = default;
  explicit WorkerContext(WorkerConfig config)
      : RunnerContext(std::move(config.runner)), WorkspaceConfig(std::move(config.workspaces)) {}
};

}  // namespace korvane

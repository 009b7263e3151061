// The `run` subcommand: start-up, the claim loop and the orderly stop.
#pragma once

#include "config/cli.hpp"
#include "config/process_settings.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

// `settings` is lent for the whole run.
Task<Status> run_worker(ConnectionArgs connection_args, EngineArgs engine_args, WorkerArgs worker_args,
                        ToolArgs tool_args, bool once, const ProcessSettings& settings);

}  // namespace korvane

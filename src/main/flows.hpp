// The top-level flows that the dispatch hands each subcommand to.
#pragma once

#include "config/cli.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace korvane {

// The error of a command stopped by a signal: "interrupted by SIGINT".
Error interrupted_by(int sig);

Task<Status> check_command(CheckCmd cmd);
Task<Status> exec_command(ExecCmd cmd);
Task<Status> register_command(RegisterCmd cmd);
Task<Status> run_worker(ConnectionArgs connection_args, EngineArgs engine_args, WorkerArgs worker_args,
                        ToolArgs tool_args, bool once);

}  // namespace korvane

// The register command: one registration code exchanged for a worker
// account, saved to worker.env.
#pragma once

#include "config/cli.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace korvane {

Task<Status> register_command(RegisterCmd cmd);

}  // namespace korvane

// The register command: one registration code exchanged for a worker
// account, saved to worker.env.
#pragma once

#include "config/cli.hpp"
#include "config/process_settings.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

// The settings file goes to the settings directory under the HOME of
// `host` unless the command names one; the engines saved are those on its
// PATH. `host` is lent for the call.
Task<Status> register_command(RegisterCmd cmd, const HostPaths& host);

}  // namespace korvane

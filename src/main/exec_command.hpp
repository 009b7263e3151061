// `exec`: runs the first engine once in a local directory on instructions
// from the command line, printing the agent's progress until the stop reason.
#pragma once

#include "config/cli.hpp"
#include "config/process_settings.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

// `settings` is lent for the call.
Task<Status> exec_command(ExecCmd cmd, const ProcessSettings& settings);

}  // namespace korvane

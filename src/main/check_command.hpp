// `check`: everything `run` will need, verified once with one marked line per
// finding; only a failed engine fails the command.
#pragma once

#include "config/cli.hpp"
#include "config/process_settings.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

// `settings` is lent for the call.
Task<Status> check_command(CheckCmd cmd, const ProcessSettings& settings);

}  // namespace korvane

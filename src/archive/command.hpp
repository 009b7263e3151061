// Running one short host command to its end with its output captured; the
// unpack step's only use of child processes.
#pragma once

#include <string>
#include <vector>

#include "util/result.hpp"

namespace korvane {

struct CommandOutput {
  bool exited_zero = false;  // a signal or any other status is false
  std::string out;
  std::string err;
};

// Blocking: starts argv[0] (looked up on PATH) with the worker's environment,
// current directory and standard input, reads standard output and error to
// their end and waits for the exit. Fails with the system's error when the
// program cannot be started or its output cannot be read.
Result<CommandOutput> run_command_capturing(const std::vector<std::string>& argv);

}  // namespace korvane

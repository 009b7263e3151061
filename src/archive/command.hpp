// Running the host's unpack commands. Each child heads a process group of its
// own: a terminal's Ctrl-C (sent to the worker's group) leaves it alone, and
// whoever ends the unpacking ends the child with everything it started.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/async.hpp"
#include "util/result.hpp"

namespace korvane {

struct CommandOutput {
  bool exited_zero = false;  // a signal or any other status is false
  std::string err;
};

struct PipedRun {
  CommandOutput producer;
  CommandOutput consumer;
  // `pass` refused a chunk: the refused bytes never reached the consumer and
  // both process groups were killed.
  bool stopped = false;
};

// Starts `producer` and `consumer` (argv[0] looked up on PATH) with the
// worker's environment and current directory, and hands each chunk of the
// producer's standard output first to `pass` and then, while it returns true,
// to the consumer's standard input. Collects both standard errors; the
// consumer's standard output is discarded. Fails with the system's error when
// a child cannot be started or a stream cannot be read. A caller that stops
// waiting (cancellation) has both groups killed.
Task<Result<PipedRun>> run_piped(std::vector<std::string> producer, std::vector<std::string> consumer,
                                 std::function<bool(std::string_view)> pass);

}  // namespace korvane

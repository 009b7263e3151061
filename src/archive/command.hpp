// Running the host's unpack commands. Each child heads a process group of its
// own: a terminal's Ctrl-C (sent to the worker's group) leaves it alone, and
// whoever ends the unpacking ends the child with everything it started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

struct CommandOutput {
  bool exited_zero = false;  // a signal or any other status is false
  std::string err;
};

struct PipedRun {
  CommandOutput producer;
  CommandOutput consumer;
  // `pass` refused a chunk: nothing of it reached the consumer and both
  // process groups were killed.
  bool stopped = false;
};

// The soft file-size limit (RLIMIT_FSIZE) the worker runs under, in
// bytes; none when unlimited. Its children inherit it.
std::optional<std::uint64_t> file_size_limit_in_force();

// Gets each chunk of the producer's output and appends to `out` what the
// consumer is to get of it; false refuses the chunk and ends both.
using PipeFilter = std::function<bool(std::string_view chunk, std::string& out)>;

// Starts `producer` and `consumer` (argv[0] looked up on PATH) with the
// worker's environment, in `cwd` (the worker's current directory when
// empty), and hands each chunk of the producer's standard output to `pass`,
// and what it lets through to the consumer's standard input. Collects both
// standard errors; the consumer's standard output is discarded. Fails with
// the system's error when a child cannot be started or a stream cannot be
// read. A caller that stops waiting (cancellation) has both groups killed.
Task<Result<PipedRun>> run_piped(std::vector<std::string> producer, std::vector<std::string> consumer, PipeFilter pass,
                                 std::filesystem::path cwd = {});

}  // namespace korvane

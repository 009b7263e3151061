// Starting a program that lives on without the worker: FreeCAD, once
// started, outlives the job and the worker.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "util/result.hpp"

namespace korvane::platform {

// Starts argv[0] (a name without '/' is looked up on the PATH that `env`
// holds) with exactly the environment `env`, in the current directory, with
// the null device as its standard streams and no other descriptor of the
// worker's, and in a session of its own, so a Ctrl-C meant for the worker
// never reaches it. Returns once the program has been executed or could not
// be; the worker never waits for it or learns its exit status. The error is
// the operating system's ("No such file or directory (os error 2)").
Status spawn_detached(const std::vector<std::string>& argv,
                      const EnvPairs& env);

}  // namespace korvane::platform

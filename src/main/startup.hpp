// Process start-up: settings files into the environment, former names
// carried over, the environment read once into the settings every command
// is built with, then the top-level task on the event loop, which a signal
// stops.
#pragma once

#include "util/error.hpp"

namespace korvane {

// The error of a command stopped by a signal: "interrupted by SIGINT".
Error interrupted_by(int sig);

// Runs the whole program and returns the exit status.
int process_main(int argc, char** argv);

}  // namespace korvane

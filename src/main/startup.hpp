// Process start-up: settings files into the environment, former names
// carried over, then the top-level task on the event loop.
#pragma once

namespace korvane {

// Runs the whole program and returns the exit status.
int process_main(int argc, char** argv);

}  // namespace korvane

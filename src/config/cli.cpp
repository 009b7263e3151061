#include "config/cli.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvane {

// Placeholder until the command-line definition lands.
Cli parse_cli(int, char**) {
  std::fputs("error: command line not available yet\n", stderr);
  std::exit(2);
}

}  // namespace korvane

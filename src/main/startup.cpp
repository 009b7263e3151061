#include "main/startup.hpp"

#include <cstdio>

namespace korvane {

int process_main(int, char**) {
  std::fputs("korvane-worker: not built yet\n", stderr);
  return 1;
}

}  // namespace korvane

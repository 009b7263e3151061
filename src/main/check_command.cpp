#include "main/flows.hpp"

namespace korvane {

Task<Status> check_command(CheckCmd) { co_return Error("the check command is not available yet"); }

}  // namespace korvane

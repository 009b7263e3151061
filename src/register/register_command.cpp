#include "main/flows.hpp"

namespace korvane {

Task<Status> register_command(RegisterCmd) { co_return Error("the register command is not available yet"); }

}  // namespace korvane

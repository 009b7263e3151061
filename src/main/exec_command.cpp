#include "main/flows.hpp"

namespace korvane {

Task<Status> exec_command(ExecCmd) { co_return Error("the exec command is not available yet"); }

}  // namespace korvane

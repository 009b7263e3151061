// How agents' permission requests are answered: read from the command line
// here, applied wherever an agent is started.
#pragma once

namespace korvane {

enum class PermissionPolicy { Allow, Reject };

}  // namespace korvane

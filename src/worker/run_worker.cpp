#include "main/flows.hpp"

namespace korvane {

Task<Status> run_worker(ConnectionArgs, EngineArgs, WorkerArgs, ToolArgs, bool) {
  co_return Error("the run command is not available yet");
}

}  // namespace korvane

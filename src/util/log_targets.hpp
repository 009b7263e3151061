// The targets the worker's log lines name, one for each part of the worker;
// KORVANE_LOG directives select lines by them.
#pragma once

namespace korvane {

inline constexpr const char* kStartupTarget = "korvane_worker";
inline constexpr const char* kAcpTarget = "korvane_worker::acp";
// What an agent writes to its standard error.
inline constexpr const char* kAgentTarget = "agent";
inline constexpr const char* kAgentEnvTarget = "korvane_worker::agent_env";
inline constexpr const char* kFreecadTarget = "korvane_worker::freecad";
// The job runner, the job wrapper around it and the job's event recording.
inline constexpr const char* kRunnerTarget = "korvane_worker::runner";
inline constexpr const char* kSupabaseTarget = "korvane_worker::supabase";
inline constexpr const char* kWorkerTarget = "korvane_worker::worker";

}  // namespace korvane

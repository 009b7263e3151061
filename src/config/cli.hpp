// The parsed command line: one variant per subcommand, with the argument
// groups shared between subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/permission_policy.hpp"

namespace korvane {

struct ConnectionArgs {
  std::string supabase_url;
  std::string publishable_key;
  std::string email;
  std::string password;
};

struct EngineArgs {
  std::vector<std::string> engines;
  PermissionPolicy permission_policy = PermissionPolicy::Allow;
};

struct ToolArgs {
  std::optional<std::string> mcp_config;  // a path, never empty
  std::string freecad_rpc_url;
  std::optional<std::string> freecad_launch;
  std::optional<std::string> freecad_rpc_token;
  std::optional<std::vector<std::string>> builtin_agents;
};

struct WorkerArgs {
  std::optional<std::string> name;
  std::optional<std::string> work_dir;  // a path, never empty
  std::uint64_t poll_interval_secs = 5;
  std::uint64_t heartbeat_interval_secs = 30;
  std::uint64_t job_timeout_secs = 3600;
  bool keep_workspaces = false;
  std::uint64_t engine_status_interval_secs = 900;
};

struct RunCmd {
  ConnectionArgs connection_args;
  EngineArgs engine_args;
  WorkerArgs worker_args;
  ToolArgs tool_args;
  bool once = false;
};

struct CheckCmd {
  ConnectionArgs connection_args;
  EngineArgs engine_args;
  ToolArgs tool_args;
};

struct ExecCmd {
  EngineArgs engine_args;
  std::string dir = ".";
  std::string instructions;
};

struct RegisterCmd {
  std::string code;
  std::optional<std::string> supabase_url;
  std::optional<std::string> publishable_key;
  std::optional<std::string> config;  // a path, never empty
  bool force = false;
};

using Command = std::variant<RunCmd, CheckCmd, ExecCmd, RegisterCmd>;

struct Cli {
  Command subcommand;
};

// Parses the process arguments. Returns only on success: help and version
// requests exit with status 0, usage errors with status 2, after printing.
Cli parse_cli(int argc, char** argv);

}  // namespace korvane

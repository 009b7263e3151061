// The built-in CAD agent and the host tools around it. This file: what the
// worker machine offers agents besides the engines, built once per `run` or
// `check` and read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/cli.hpp"
#include "config/process_settings.hpp"
#include "freecad/client.hpp"
#include "mcp/mcp_config.hpp"
#include "util/result.hpp"

namespace korvane {

struct HostTools {
  // With its launch target, when FreeCAD may be started on this machine.
  FreecadClient freecad;
  // Every configured server in name order, commands resolved on PATH.
  McpServerList mcp_servers;
  // The setting unchanged: absent allows every built-in agent, a list only
  // the ids in it.
  std::optional<std::vector<std::string>> builtin_agents;
};

// An error comes only from the MCP configuration: the file named by the
// setting, or else mcp.json in the settings directory when it exists.
// Programs are looked for on the host's PATH; a FreeCAD started later gets
// its share of `environment` (the worker's).
Result<HostTools> host_tools_from_args(const ToolArgs& args, const HostPaths& host,
                                       const EnvPairs& environment);

const McpServerEntry* find_mcp_server(const HostTools& tools, std::string_view name);

}  // namespace korvane

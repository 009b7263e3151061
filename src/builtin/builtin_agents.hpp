// The built-in agents: fixed task descriptions of the worker's own, run on
// one of its engines with the MCP servers they need, and the test of which
// of them can run on this machine right now.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builtin/host_tools.hpp"
#include "util/async/async.hpp"

namespace korvane {

struct BuiltinAgent {
  // Compared byte for byte with jobs, the allow-list and the backend.
  std::string_view id;
  // Configured server names it needs, matched ignoring ASCII letter case.
  std::span<const std::string_view> required_mcp_servers;
};

inline constexpr std::string_view kKestrelynServers[] = {"FreeCAD"};

inline constexpr std::array<BuiltinAgent, 1> BUILTIN_AGENT_TABLE = {{
    {"kestrelyn", kKestrelynServers},
}};

// The table entry with exactly this id, or nullptr.
const BuiltinAgent* find_builtin_agent(std::string_view id);

// The ids, in table order, of the agents that are allowed, have their MCP
// servers configured, and either have a FreeCAD launch target or find
// FreeCAD answering a ping. Asks FreeCAD at most once per agent and only
// when the other tests passed; never fails.
Task<std::vector<std::string>> ready_builtin_agents(const HostTools& tools);

}  // namespace korvane

/*
 * Looks up built-in agents by id and, walking the same table, filters those that can run now,
 * putting the FreeCAD ping last so that cheaper tests can spare it.
 */
#include "builtin/builtin_agents.hpp"

#include <algorithm>

namespace korvane {

const BuiltinAgent* find_builtin_agent(std::string_view id) {
  for (const auto& agent : BUILTIN_AGENT_TABLE) {
    // The pointer leads into the constant table, so callers may keep it.
    if (agent.id == id) return &agent;
  }
  return nullptr;
}

Task<std::vector<std::string>> ready_builtin_agents(const HostTools& tools) {
  std::vector<std::string> ready;
  for (const auto& agent : BUILTIN_AGENT_TABLE) {
    // An absent list lets the agent through; an empty one blocks it.
    if (tools.builtin_agents &&
        std::find(tools.builtin_agents->begin(), tools.builtin_agents->end(), agent.id) == tools.builtin_agents->end())
      continue;
    bool servers = std::all_of(agent.required_mcp_servers.begin(), agent.required_mcp_servers.end(),
                               [&](std::string_view name) { return find_mcp_server(tools, name) != nullptr; });
    if (!servers) continue;
    // With a launch target a job starts FreeCAD itself when it is not up.
    if (!tools.freecad.launch && !co_await freecad_ping(tools.freecad)) continue;
    ready.emplace_back(agent.id);
  }
  co_return ready;
}

}  // namespace korvane

/*
 * Gathers the MCP servers, the FreeCAD client and the allow-list into one HostTools value; the
 * server configuration is read first, and its error ends the build.
 */
#include "builtin/host_tools.hpp"

#include <system_error>

#include "config/settings.hpp"
#include "freecad/launch.hpp"

namespace korvane {

namespace {

Result<McpServerList> configured_mcp_servers(const std::optional<std::string>& setting, const HostPaths& host) {
  // A named file is used without falling back to the default one, so its errors reach the caller.
  if (setting) return parse_mcp_config(*setting, host.path);
  auto dir = config_dir(host.home);
  // No settings directory means no servers, not an error.
  if (!dir) return McpServerList{};
  auto path = *dir / "mcp.json";
  std::error_code ec;
  // Any kind of entry counts, so a folder in its place is reported, not skipped.
  if (!std::filesystem::exists(path, ec)) return McpServerList{};
  return parse_mcp_config(path, host.path);
}

}  // namespace

Result<HostTools> host_tools_from_args(const ToolArgs& args, const HostPaths& host,
                                       const EnvPairs& environment) {
  HostTools tools;
  KV_TRY(tools.mcp_servers, configured_mcp_servers(args.mcp_config, host));
  tools.freecad = launch_only_if_local(freecad_rpc_client(args.freecad_rpc_url, args.freecad_rpc_token),
                                       resolve_freecad_launch(args.freecad_launch, host.path));
  // Set after the client is assigned, as that assignment replaces the whole object.
  tools.freecad.launch_environment = environment;
  tools.builtin_agents = args.builtin_agents;
  return tools;
}

const McpServerEntry* find_mcp_server(const HostTools& tools, std::string_view name) {
  return find_mcp_server(tools.mcp_servers, name);
}

}  // namespace korvane

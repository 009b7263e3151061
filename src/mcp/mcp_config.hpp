// The MCP servers that the operator configured in mcp.json (each decoded as
// the McpServer record), and the form in which each is offered to an agent
// in session/new. The worker never starts
// an MCP server itself: it hands the command line to the agent.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "supabase/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvane {

using McpServerEntry = std::pair<std::string, McpServer>;
// Ordered by name in byte order; names unique as texts.
using McpServerList = std::vector<McpServerEntry>;

// Reads one mcp.json: the member "mcpServers" when the document is an
// object that has it, else the whole document, as the server map. Errors
// read "read MCP config {}" or "parse MCP config {}" with the path as given.
Result<McpServerList> parse_mcp_config(const std::filesystem::path& path);

// The map as a list in name order, each command found on PATH replaced by
// that file's path; a command found nowhere stays as configured.
McpServerList mcp_server_list(const std::map<std::string, McpServer>& servers);

// The first entry whose name equals `name` with only ASCII letters folded.
const McpServerEntry* find_mcp_server(const McpServerList& servers, std::string_view name);

// [{"name": key, "value": value}, ...] in key order.
Json env_name_value_list(const std::map<std::string, std::string>& env);

// {"args", "command", "env", "name"} with the configured name.
Json mcp_server_to_acp(const McpServerEntry& entry);

}  // namespace korvane

// The MCP servers that the operator configured in mcp.json (each decoded as
// the McpServer record, declared here), and the form in which each is offered to an agent
// in session/new. The worker never starts
// an MCP server itself: it hands the command line to the agent.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

// One MCP server of mcp.json. `name` is not read from the entry: the MCP
// configuration reader sets it to the server's key.
struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// One server read as a record: from an object by key or an array by position
// (command, args, env), with the record reader's texts on failure.
Result<McpServer> mcp_server_from_value(const Json& value);
// Every entry of an mcpServers object, keyed (and named) by its key.
Result<std::map<std::string, McpServer>> mcp_servers_from_value(const Json& value);

using McpServerEntry = std::pair<std::string, McpServer>;
// Ordered by name in byte order; names unique as texts.
using McpServerList = std::vector<McpServerEntry>;

// Reads one mcp.json: the member "mcpServers" when the document is an
// object that has it, else the whole document, as the server map. Errors
// read "read MCP config {}" or "parse MCP config {}" with the path as given.
// Commands are looked up on the PATH value `path_var` (mcp_server_list).
Result<McpServerList> parse_mcp_config(const std::filesystem::path& path, const std::optional<std::string>& path_var);

// The map as a list in name order, each command found on the PATH value
// `path_var` replaced by that file's path; a command found nowhere stays as
// configured.
McpServerList mcp_server_list(const std::map<std::string, McpServer>& servers,
                              const std::optional<std::string>& path_var);

// The first entry whose name equals `name` with only ASCII letters folded.
const McpServerEntry* find_mcp_server(const McpServerList& servers, std::string_view name);

// [{"name": key, "value": value}, ...] in key order.
Json env_name_value_list(const std::map<std::string, std::string>& env);

// {"args", "command", "env", "name"} with the configured name.
Json mcp_server_to_acp(const McpServerEntry& entry);

}  // namespace korvane

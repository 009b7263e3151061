// What an agent gets for a job besides the job's files: the generic prompt of
// a job with its own instructions and the MCP servers of its session. Pure functions of the job and the host; none of them fails.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builtin/host_tools.hpp"
#include "supabase/records.hpp"
#include "util/json/json.hpp"

namespace korvane {

// One "- inputs/{}" line per local input name, in order.
std::vector<std::string> input_file_lines(const std::vector<std::string>& names);

// The fixed wrapper around a job's own instructions. The job's title and
// instructions and the path go in unchanged (nothing trimmed or cut); the
// path is the canonical workspace, the agent's working directory.
std::string generic_prompt(const Job& job, const std::filesystem::path& workspace,
                           const std::vector<std::string>& input_names);

// The session's "mcpServers" for a job with its own instructions: every
// configured server, in the configured (name) order.
std::vector<Json> all_mcp_servers(const McpServerList& servers);

// For a built-in job: the configured servers matching the required names
// (ASCII case ignored), in the order of the names, each under its configured
// name; a required name that is not configured adds nothing.
std::vector<Json> builtin_mcp_servers(std::span<const std::string_view> required, const HostTools& tools);

}  // namespace korvane

/*
 * Builds the text and the server list an agent is given for a job, from data already in memory.
 * The file lines feed the generic prompt, while both server functions turn configured entries into
 * JSON through the same converter, one walking the whole list and the other looking up required
 * names.
 */
#include "runner/agent_prompt.hpp"

#include "util/text.hpp"

namespace korvane {

std::vector<std::string> input_file_lines(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  lines.reserve(names.size());
  for (const auto& n : names) lines.push_back("- inputs/" + n);
  return lines;
}

std::string generic_prompt(const Job& job, const std::filesystem::path& workspace,
                           const std::vector<std::string>& input_names) {
  std::string inputs;
  if (input_names.empty()) {
    inputs = "(none)";
  } else {
    for (const auto& line : input_file_lines(input_names)) {
      // The break goes before each line but the first, so a.step and b.pdf give "- inputs/a.step",
      // a newline and "- inputs/b.pdf", with none at the end.
      if (!inputs.empty()) inputs += '\n';
      inputs += line;
    }
  }
  std::string p;
  p += "You are an autonomous agent executing a job submitted through TALM Korvane (珂岚). No one is watching in "
       "real time, so do not ask questions: make reasonable assumptions and state them in your final answer.\n";
  p += "\n";
  p += "Job title: ";
  p += job.title;
  p += "\nWorking directory: ";
  p += path_text(workspace);
  p += "\nInput files provided by the user:\n";
  p += inputs;
  p += "\n\n";
  p += "Deliverables: save every file the user should receive in ./outputs/ (subfolders are fine). Anything outside "
       "./outputs/ is discarded when the job ends.\n";
  p += "When you are done, reply with a concise summary of what you did and which files are in ./outputs/. Use the "
       "same language as the instructions below.\n";
  p += "\n";
  // The text above speaks of "the instructions below", so the job's own text has to stay behind
  // it.
  p += "--- Instructions ---\n";
  p += job.instructions;
  return p;
}

std::vector<Json> all_mcp_servers(const McpServerList& servers) {
  std::vector<Json> entries;
  entries.reserve(servers.size());
  for (const auto& server : servers) entries.push_back(mcp_server_to_acp(server));
  return entries;
}

std::vector<Json> builtin_mcp_servers(std::span<const std::string_view> required, const HostTools& tools) {
  std::vector<Json> entries;
  // Nothing is merged here: a name given twice is looked up and added twice.
  for (std::string_view name : required)
    if (const McpServerEntry* found = find_mcp_server(tools, name)) entries.push_back(mcp_server_to_acp(*found));
  return entries;
}

}  // namespace korvane

/*
 * Pins the text an agent is given and the MCP servers its session gets. The prompt tests feed
 * generic_prompt a small job built by job_with and compare either the whole text or the parts
 * around an edge case. The server test fills a HostTools value by hand and looks at the names and
 * the JSON that all_mcp_servers and builtin_mcp_servers return. Each test builds its own values,
 * so they share no state and need no order.
 */
#include "runner/agent_prompt.hpp"

#include <gtest/gtest.h>

using namespace korvane;

namespace {

// Only the title and the instructions vary; the id is fixed and the other fields keep their
// defaults.
Job job_with(std::string title, std::string instructions) {
  Job job;
  job.id = "j1";
  job.title = std::move(title);
  job.instructions = std::move(instructions);
  return job;
}

}  // namespace

TEST(GenericPrompt, WholeTextWithInputs) {
  const std::string expected =
      "You are an autonomous agent executing a job submitted through TALM Korvane (珂岚). No one is watching in real "
      "time, so do not ask questions: make reasonable assumptions and state them in your final answer.\n"
      "\n"
      "Job title: Bracket\n"
      "Working directory: /work/jobs/j1\n"
      "Input files provided by the user:\n"
      "- inputs/a.dxf\n"
      "- inputs/a (2).dxf\n"
      "\n"
      "Deliverables: save every file the user should receive in ./outputs/ (subfolders are fine). Anything outside "
      "./outputs/ is discarded when the job ends.\n"
      "When you are done, reply with a concise summary of what you did and which files are in ./outputs/. Use the "
      "same language as the instructions below.\n"
      "\n"
      "--- Instructions ---\n"
      "Make it.";
  // The whole text is compared, so a change in wording, blank lines or section order shows up
  // here. File names are passed bare and the prompt itself adds "inputs/"; nothing follows the
  // instructions.
  EXPECT_EQ(generic_prompt(job_with("Bracket", "Make it."), "/work/jobs/j1", {"a.dxf", "a (2).dxf"}), expected);
}

TEST(GenericPrompt, TextsGoInUnchanged) {
  // The leading blanks and the final newline of the instructions must survive. The byte FF can't
  // occur in UTF-8, so in the path it becomes U+FFFD, whose bytes are EF BF BD.
  const std::string p = generic_prompt(job_with("", "  line one\nline two\n"), "/w/\xff", {});
  EXPECT_NE(p.find("\nJob title: \nWorking directory: /w/\xEF\xBF\xBD\n"), std::string::npos);
  EXPECT_NE(p.find("Input files provided by the user:\n(none)\n\nDeliverables:"), std::string::npos);
  EXPECT_TRUE(p.ends_with("--- Instructions ---\n  line one\nline two\n"));
}

namespace {

// The variables are given with B first, while the JSON expected below lists A first: the entry's
// order must not follow the order given here.
McpServerEntry server(std::string name, std::string command) {
  McpServer s;
  s.command = std::move(command);
  s.args = {"--stdio"};
  s.env = {{"B", "2"}, {"A", "1"}};
  return {std::move(name), std::move(s)};
}

std::vector<std::string> names_of(const std::vector<Json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"]);
  return out;
}

}  // namespace

TEST(SessionMcpServers, EveryServerForOwnInstructionsOnlyRequiredOnesForBuiltinJobs) {
  HostTools tools{freecad_rpc_client("http://127.0.0.1:9875", std::nullopt),
                  {server("FreeCAD", "/usr/bin/freecad-mcp"), server("files", "files-mcp"), server("web", "web-mcp")},
                  std::nullopt};
  const auto all = all_mcp_servers(tools.mcp_servers);
  EXPECT_EQ(names_of(all), (std::vector<std::string>{"FreeCAD", "files", "web"}));
  EXPECT_EQ(to_json_text(all[0]),
            R"({"args":["--stdio"],"command":"/usr/bin/freecad-mcp","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"name":"FreeCAD"})");
  EXPECT_TRUE(all_mcp_servers({}).empty());

  const std::string_view required[] = {"FreeCAD"};
  EXPECT_EQ(names_of(builtin_mcp_servers(required, tools)), std::vector<std::string>{"FreeCAD"});

  // The entry carries the configured name, not the required one.
  tools.mcp_servers = {server("files", "f"), server("freecad", "fc")};
  EXPECT_EQ(names_of(builtin_mcp_servers(required, tools)), std::vector<std::string>{"freecad"});

  // Matching ignores case but takes the whole name, so "FreeCAD-x" does not serve for "FreeCAD". A
  // required server that isn't configured gives an empty list, not an error.
  tools.mcp_servers = {server("files", "f"), server("FreeCAD-x", "fc")};
  EXPECT_TRUE(builtin_mcp_servers(required, tools).empty());
}

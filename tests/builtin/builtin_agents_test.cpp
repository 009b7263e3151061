/*
 * Checks which builtin agents are offered to a job. An agent is looked up by exact id, then
 * counted as ready only if the allow-list, the configured MCP servers and FreeCAD itself all
 * permit it. The readiness cases run against one fake FreeCAD whose request log shows whether the
 * answer came from a live question or from the settings alone.
 */
#include "builtin/builtin_agents.hpp"

#include <gtest/gtest.h>

#include "../freecad/fake_freecad.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
using korvane::testing::FakeFreecad;

// Ids are compared byte for byte, so a capital letter or a trailing blank gives null. A hit points
// into the table itself, which is why addresses are compared.
TEST(BuiltinAgentTable, KestrelynNeedsFreecadAndIdsMatchExactly) {
  ASSERT_EQ(BUILTIN_AGENT_TABLE.size(), 1u);
  EXPECT_EQ(BUILTIN_AGENT_TABLE[0].id, "kestrelyn");
  ASSERT_EQ(BUILTIN_AGENT_TABLE[0].required_mcp_servers.size(), 1u);
  EXPECT_EQ(BUILTIN_AGENT_TABLE[0].required_mcp_servers[0], "FreeCAD");
  EXPECT_EQ(find_builtin_agent("kestrelyn"), &BUILTIN_AGENT_TABLE[0]);
  EXPECT_EQ(find_builtin_agent("Kestrelyn"), nullptr);
  EXPECT_EQ(find_builtin_agent("kestrelyn "), nullptr);
}

TEST(BuiltinAgentReadiness, AllowListServersAndFreecad) {
  // The table asks for "FreeCAD", yet this entry and the next must both satisfy it: server names
  // match in any case, unlike agent ids.
  const McpServerEntry freecad{"freecad", {"freecad", "freecad-mcp", {}, {}}};
  const McpServerEntry shouting{"FREECAD", {"FREECAD", "freecad-mcp", {}, {}}};
  const McpServerEntry files{"files", {"files", "files-mcp", {}, {}}};
  const FreecadLaunch program{FreecadLaunch::Kind::Executable, "/opt/freecad"};
  const std::string fault = "<methodResponse><fault><string>no</string></fault></methodResponse>";
  using Allow = std::optional<std::vector<std::string>>;
  enum class Server { Answers, Faults, Nobody };
  struct Case {
    std::string name;
    McpServerList servers;
    Allow allow;
    std::optional<FreecadLaunch> launch;
    Server server;
    std::vector<std::string> ready;
    // Requests the fake must receive during this case. Zero with a launch target means readiness
    // was settled without asking, even when FreeCAD is up.
    size_t pings;
  };
  const Case cases[] = {
      {"no servers", {}, std::nullopt, std::nullopt, Server::Answers, {}, 0},
      {"other servers only", {files}, std::nullopt, std::nullopt, Server::Answers, {}, 0},
      {"lower-case name", {files, freecad}, std::nullopt, std::nullopt, Server::Answers, {"kestrelyn"}, 1},
      {"upper-case name", {shouting}, std::nullopt, std::nullopt, Server::Answers, {"kestrelyn"}, 1},
      {"allowed by id", {freecad}, Allow{std::vector<std::string>{"x", "kestrelyn"}}, std::nullopt, Server::Answers, {"kestrelyn"}, 1},
      {"empty allow-list", {freecad}, Allow{std::vector<std::string>{}}, std::nullopt, Server::Answers, {}, 0},
      {"id in other case", {freecad}, Allow{std::vector<std::string>{"Kestrelyn"}}, std::nullopt, Server::Answers, {}, 0},
      {"id with a blank", {freecad}, Allow{std::vector<std::string>{" kestrelyn"}}, std::nullopt, Server::Answers, {}, 0},
      {"launch target, FreeCAD down", {freecad}, std::nullopt, program, Server::Nobody, {"kestrelyn"}, 0},
      {"launch target, FreeCAD up", {freecad}, std::nullopt, program, Server::Answers, {"kestrelyn"}, 0},
      {"no target, FreeCAD down", {freecad}, std::nullopt, std::nullopt, Server::Nobody, {}, 0},
      {"no target, fault reply", {freecad}, std::nullopt, std::nullopt, Server::Faults, {}, 1},
  };
  // The fault arrives with status 200, so a successful HTTP exchange alone must not count as
  // ready.
  FakeFreecad fake(Json{{"paths", {{"/fault", {{"status", 200}, {"body", fault}}}}}});
  korvane::testing::ReservedPort reserved;
  const std::string nobody = reserved.url();
  size_t seen = 0;
  for (const auto& c : cases) {
    HostTools tools;
    tools.mcp_servers = c.servers;
    tools.builtin_agents = c.allow;
    const std::string url = c.server == Server::Answers  ? fake.url()
                            : c.server == Server::Faults ? fake.url() + "/fault"
                                                         : nobody;
    tools.freecad = freecad_rpc_client(url, std::nullopt);
    // Set after the client is assigned, because that assignment replaces the whole freecad member
    // and would wipe an earlier launch or timeout.
    tools.freecad.launch = c.launch;
    tools.freecad.timeout = std::chrono::seconds(5);
    EXPECT_EQ(block_on(ready_builtin_agents(tools)), c.ready) << c.name;
    // The log grows across cases, so only the difference counts: the upper-case row moves it from
    // 1 to 2, giving 1.
    auto now = fake.requests().size();
    EXPECT_EQ(now - seen, c.pings) << c.name;
    seen = now;
  }
}

TEST(BuiltinAgentReadiness, AsksAgainOnEveryCall) {
  HostTools tools;
  tools.mcp_servers = {{"FreeCAD", {"FreeCAD", "freecad-mcp", {}, {}}}};
  {
    // The fake lives only in this block, while tools keeps its URL for the last check.
    FakeFreecad fake;
    tools.freecad = freecad_rpc_client(fake.url(), std::nullopt);
    EXPECT_EQ(block_on(ready_builtin_agents(tools)), (std::vector<std::string>{"kestrelyn"}));
    EXPECT_EQ(block_on(ready_builtin_agents(tools)), (std::vector<std::string>{"kestrelyn"}));
    // Two calls make two requests, so no earlier answer is reused.
    EXPECT_EQ(fake.requests().size(), 2u);
  }
  // The same tools once FreeCAD has gone away.
  EXPECT_EQ(block_on(ready_builtin_agents(tools)), std::vector<std::string>{});
}

/*
 * Tests how the worker's tool arguments, together with the host's paths and environment, become
 * the settings for MCP servers, FreeCAD and the built-in agents. A test points HOME at a temporary
 * folder, fills that folder and then calls tools_now, which reads the settings at that moment; a
 * change to HOME therefore has to come before the call. The cases separate a file the user named,
 * which must exist, from the default file, which may be absent.
 */
#include "../support/process_settings.hpp"
#include "../support/temp_dir.hpp"
#include "builtin/host_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// The host's paths and environment as the test has set them.
Result<HostTools> tools_now(const ToolArgs& args) {
  // Taken anew on each call, so tests can alter HOME or the files between two calls.
  const ProcessSettings settings = korvane::testing::settings_now();
  return host_tools_from_args(args, settings.host, settings.environment);
}

using korvane::testing::ScopedEnv;

using korvane::testing::TempDir;

// Launching is off by default here, so a test that is not about FreeCAD gets no launch target.
ToolArgs tool_args() {
  ToolArgs args;
  args.freecad_rpc_url = "http://127.0.0.1:9875";
  args.freecad_launch = "off";
  return args;
}

}  // namespace

TEST(HostTools, McpServersComeFromTheSettingOrTheDefaultFile) {
  TempDir home;
  home.file(".korvane-worker/mcp.json", R"({"mcpServers": {"default": {"command": "d"}}})");
  // This file lists its server at the top level, while the default file wraps it in "mcpServers";
  // both shapes are read.
  auto named = home.file("elsewhere.json", R"({"named": {"command": "n"}})");
  ScopedEnv env_home("HOME", home.path.string());

  auto args = tool_args();
  auto from_default = tools_now(args);
  ASSERT_TRUE(from_default.ok()) << from_default.error().one_line();
  ASSERT_EQ(from_default->mcp_servers.size(), 1u);
  EXPECT_EQ(from_default->mcp_servers[0].first, "default");

  // The named file replaces the default one and is not merged with it: a single server comes back
  // although both files exist.
  args.mcp_config = named.string();
  auto from_setting = tools_now(args);
  ASSERT_TRUE(from_setting.ok());
  ASSERT_EQ(from_setting->mcp_servers.size(), 1u);
  EXPECT_EQ(from_setting->mcp_servers[0].first, "named");

  // A path given by the user must be readable. There is no falling back to the default file, which
  // is still in place.
  args.mcp_config = (home.path / "missing.json").string();
  auto missing = tools_now(args);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read MCP config " + *args.mcp_config);
}

TEST(HostTools, DefaultFileAbsentIsQuietButABrokenOneIsAnError) {
  TempDir home;
  {
    ScopedEnv env_home("HOME", home.path.string());
    auto none = tools_now(tool_args());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->mcp_servers.empty());

    // A folder at the default path exists but cannot be read as a file. That is reported, since
    // quiet treatment is for an absent file.
    fs::create_directories(home.path / ".korvane-worker/mcp.json");
    auto folder = tools_now(tool_args());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "read MCP config " + (home.path / ".korvane-worker/mcp.json").string());
  }
  {
    // Without HOME the default file is never looked for, even in the current directory.
    ScopedEnv env_home("HOME", std::nullopt);
    auto none = tools_now(tool_args());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->mcp_servers.empty());
  }
}

TEST(HostTools, FreecadSettingsAndAllowListPassThrough) {
  TempDir home;
  ScopedEnv env_home("HOME", home.path.string());
  struct Case {
    std::string url;
    std::optional<std::string> launch;
    std::optional<std::vector<std::string>> allow;
    std::string rpc_url;
    std::optional<FreecadLaunch> target;
  };
  const FreecadLaunch program{FreecadLaunch::Kind::Executable, "/opt/freecad"};
  // The first case shows the trailing slash cut from the URL. The second names a program but a
  // host that is not this machine, so there is no launch target. The third turns launching off
  // with "off". The allow list goes through as given: an absent list stays apart from an empty
  // one, and the leading space in " kestrelyn" is kept.
  const Case cases[] = {
      {"http://127.0.0.1:9875/", "/opt/freecad", std::nullopt, "http://127.0.0.1:9875", program},
      {"http://192.168.1.5:9875", "/opt/freecad", std::vector<std::string>{}, "http://192.168.1.5:9875", std::nullopt},
      {"http://localhost:9875", "off", std::vector<std::string>{" kestrelyn"}, "http://localhost:9875", std::nullopt},
  };
  for (const auto& c : cases) {
    auto args = tool_args();
    args.freecad_rpc_url = c.url;
    args.freecad_launch = c.launch;
    args.freecad_rpc_token = "";
    args.builtin_agents = c.allow;
    auto tools = tools_now(args);
    ASSERT_TRUE(tools.ok());
    EXPECT_EQ(tools->freecad.rpc_url, c.rpc_url);
    EXPECT_EQ(tools->freecad.rpc_token, "");
    EXPECT_EQ(tools->freecad.launch, c.target) << c.url;
    EXPECT_EQ(tools->builtin_agents, c.allow);
  }
}

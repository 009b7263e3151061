/*
 * Checks which environment variables reach an agent process. A setting's text is split into extra
 * names; a variable passes if the built-in rules or those extras allow its name, unless it belongs
 * to the worker or the backend, and the filter applies this to a whole environment.
 */
#include "agent_env/agent_env.hpp"

#include <gtest/gtest.h>

using namespace korvane;

TEST(AgentEnv, ExtraNamesAreTrimmedAndEmptyItemsDropped) {
  using V = std::vector<std::string>;
  EXPECT_EQ(agent_env_extra_names(" FOO , ,BAR\t,"), (V{"FOO", "BAR"}));
  EXPECT_EQ(agent_env_extra_names(""), V{});
  EXPECT_EQ(agent_env_extra_names(" , ,"), V{});
  EXPECT_EQ(agent_env_extra_names(std::nullopt), V{});
  // One byte that is not valid UTF-8 discards the whole list, so FOO is lost too.
  EXPECT_EQ(agent_env_extra_names(std::string("FOO,\xFF")), V{});
}

TEST(AgentEnv, Filter) {
  std::vector<std::string> extra{"MY_TOOL", "KORVANE_WORKER_PASSWORD", "SUPABASE_URL", "PELMO_X"};
  struct Case {
    const char* name;
    bool kept;
  } cases[] = {
      {"PATH", true}, {"HOME", true}, {"ProgramFiles(x86)", true}, {"FNM_MULTISHELL_PATH", true},
      {"LC_", true}, {"XDG_", true}, {"LC_ALL", true}, {"CLAUDE_CONFIG_DIR", true}, {"npm_config_cache", true},
      {"OPENCODE_X", true}, {"MY_TOOL", true},
      // Letter case matters.
      {"Path", false}, {"windir", false}, {"lc_all", false},
      // The worker's own settings and the backend's never pass, even when named.
      {"KORVANE_WORKER_PASSWORD", false}, {"KORVANE_AGENT_ENV", false}, {"SUPABASE_URL", false},
      {"PELMO_X", false}, {"KORVANE_", false},
      {"FREECAD_MCP_TOKEN", false}, {"SECRET", false}, {"MY_TOOL2", false}, {"PATH\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_for_agent(c.name, extra), c.kept) << c.name;
}

TEST(AgentEnv, KeepsOrderAndValuesUnchanged) {
  // The stray bytes sit in a value here and pass untouched; in a name, as in the last case above,
  // they keep the variable out.
  EnvPairs env{{"TERM", "x"}, {"KORVANE_ENGINES", "a"}, {"LANG", std::string("\xFF\xFE")}, {"HOME", "/h"}};
  EXPECT_EQ(filter_agent_environment(env, {}),
            (EnvPairs{{"TERM", "x"}, {"LANG", std::string("\xFF\xFE")}, {"HOME", "/h"}}));
}

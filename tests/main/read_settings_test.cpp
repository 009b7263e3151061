// Start-up's read of the environment into the settings.
#include "main/read_settings.hpp"

#include <gtest/gtest.h>

#include "platform/spill_buffer.hpp"

using namespace korvane;

// Each field from its variable, the first of a repeated name as the OS's own
// lookup finds it, and the agent's environment filtered with the extra names
// that same environment gives.
TEST(ProcessSettings, ReadFromOneEnvironment) {
  const EnvPairs env = {
      {"HOME", "/home/op"},          {"PATH", "/usr/bin"},       {"HOME", "/elsewhere"},
      {"CODEX_HOME", ""},            {"KORVANE_AGENT_ENV", "MY_TOKEN"}, {"MY_TOKEN", "t"},
      {"KORVANE_WORKER_PASSWORD", "pw"}, {kLimitScaleVar, "0.25"},   {kBatchMemoryVar, "64"},
  };
  ProcessSettings s = process_settings_from(env);
  EXPECT_EQ(s.environment, env);
  EXPECT_EQ(s.host.home, "/home/op");
  EXPECT_EQ(s.host.path, "/usr/bin");
  EXPECT_EQ(s.host.tmpdir, std::nullopt);
  EXPECT_EQ(s.agents.engine_homes.home, "/home/op");
  EXPECT_EQ(s.agents.engine_homes.codex_home, "");
  EXPECT_EQ(s.agents.engine_homes.claude_config_dir, std::nullopt);
  EXPECT_EQ(s.agents.environment,
            (EnvPairs{{"HOME", "/home/op"}, {"PATH", "/usr/bin"}, {"HOME", "/elsewhere"}, {"CODEX_HOME", ""},
                      {"MY_TOKEN", "t"}}));
  EXPECT_EQ(s.agents.limit_scale.factor, 0.25);
  EXPECT_EQ(s.event_batch_memory, 64u);

  ProcessSettings bare = process_settings_from({});
  EXPECT_EQ(bare.agents.limit_scale.factor, std::nullopt);
  EXPECT_EQ(bare.event_batch_memory, kSpillMemoryBound);
}

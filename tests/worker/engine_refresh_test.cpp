// What one successful usage probe does to the set of engines left out of
// claims, and where probes run.
#include "worker/engine_refresh.hpp"

#include <gtest/gtest.h>

using namespace korvane;

TEST(EngineRefresh, OnlyTheExactKindNoneLeavesAnEngineOut) {
  struct Case {
    const char* what;
    std::optional<Subscription> subscription;
    bool was_out;
    bool out;
  };
  const Case cases[] = {
      {"none", Subscription{"none", "Not logged in"}, false, true},
      {"none again", Subscription{"none", ""}, true, true},
      {"capitalised", Subscription{"None", ""}, true, false},
      {"trailing space", Subscription{"none ", ""}, true, false},
      {"a plan", Subscription{"max", "Claude Max"}, true, false},
      {"not reported", std::nullopt, true, false},
      {"not reported, was in", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    UnsubscribedEngines set;
    if (c.was_out) set.insert("claude-code");
    set.insert("codex");  // another engine's state is left alone
    EngineStatus status;
    status.subscription = c.subscription;
    note_engine_status(set, "claude-code", status);
    EXPECT_EQ(set.contains("claude-code"), c.out) << c.what;
    EXPECT_TRUE(set.contains("codex")) << c.what;
  }
}

TEST(EngineRefresh, ProbesStayInOneDirectory) {
  EXPECT_EQ(engine_probe_dir("/w/jobs", "codex"), std::filesystem::path("/w/jobs/.engine-status/codex"));
}

// The workers calls' argument objects, as they go over the wire.
#include "supabase/workers.hpp"

#include <gtest/gtest.h>

#include "engine_status/engine_status.hpp"

using namespace korvane;

// The arguments are compared as serialized text, so key order and explicit nulls count: a
// heartbeat that is not draining must send p_status as null, not leave it out.
TEST(WorkerParams, EveryFunctionGetsItsExactArguments) {
  struct Case {
    const char* what;
    Json got;
    const char* want;
  };
  const std::string os = build_os(), arch = build_arch();
  const Case cases[] = {
      {"register_worker", register_worker_params("bench-1", {"codex", "claude-code"}, {"kestrelyn"}),
       nullptr},
      {"heartbeat", heartbeat_params(false), R"({"p_status":null})"},
      {"heartbeat, draining", heartbeat_params(true), R"({"p_status":"draining"})"},
      {"last heartbeat", offline_heartbeat_params(), R"({"p_status":"offline"})"},
  };
  for (const auto& c : cases) {
    // A null want marks the registration row, whose text depends on the build's system and
    // architecture and so is put together here.
    std::string want = c.want ? c.want
                              : R"({"p_capabilities":{"arch":")" + arch + R"(","builtin_agents":["kestrelyn"],)" +
                                    R"("max_concurrent_jobs":1,"os":")" + os +
                                    R"("},"p_engines":["codex","claude-code"],"p_name":"bench-1","p_version":"0.3.0"})";
    EXPECT_EQ(to_json_text(c.got), want) << c.what;
  }
#if defined(__linux__) && defined(__x86_64__)
  // The table takes these two values from the same build, so only literals can pin them down.
  EXPECT_EQ(os, "linux");
  EXPECT_EQ(arch, "x86_64");
#endif
}

TEST(WorkerParams, AnEngineReportNamesTheEngine) {
  EngineStatus status;
  status.subscription = Subscription{"pro", "Claude Pro"};
  // Only the subscription is filled in, yet p_account must still be among the arguments.
  Json params = engine_report_params("claude-code", engine_status_params(status));
  EXPECT_EQ(params["p_engine"], "claude-code");
  EXPECT_EQ(params["p_status"]["subscription"]["kind"], "pro");
  EXPECT_TRUE(params.contains("p_account"));
}

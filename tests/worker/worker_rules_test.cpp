// The worker loop's plain rules: timing bounds, back-off, retry waits and the
// argument objects of the backend functions, as they go over the wire.
#include "worker/worker_rules.hpp"

#include <gtest/gtest.h>

#include "supabase/replies.hpp"

using namespace korvane;

TEST(WorkerTimings, LowerBoundsApplyAndZeroTurnsTheRefreshOff) {
  struct Case {
    std::uint64_t poll, heartbeat, timeout, status;
    long long want_poll, want_heartbeat, want_timeout;
    std::optional<long long> want_status;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 1, 5, 10, std::nullopt},
      {1, 1, 3, 1, 1, 5, 10, 1},
      {2, 4, 9, 900, 2, 5, 10, 900},
      {5, 30, 3600, 900, 5, 30, 3600, 900},
      {61, 6, 11, 5, 61, 6, 11, 5},
  };
  for (const auto& c : cases) {
    WorkerArgs args;
    args.poll_interval_secs = c.poll;
    args.heartbeat_interval_secs = c.heartbeat;
    args.job_timeout_secs = c.timeout;
    args.engine_status_interval_secs = c.status;
    auto t = worker_timings(args);
    EXPECT_EQ(t.poll_interval.count(), c.want_poll) << c.poll;
    EXPECT_EQ(t.heartbeat_interval.count(), c.want_heartbeat) << c.heartbeat;
    EXPECT_EQ(t.job_timeout.count(), c.want_timeout) << c.timeout;
    ASSERT_EQ(t.engine_status_interval.has_value(), c.want_status.has_value()) << c.status;
    if (c.want_status) {
      EXPECT_EQ(t.engine_status_interval->count(), *c.want_status);
    }
  }
}

TEST(WorkerTimings, HugeSettingsStayUsableOnTheClock) {
  WorkerArgs args;
  args.poll_interval_secs = UINT64_MAX;
  args.engine_status_interval_secs = UINT64_MAX;
  auto t = worker_timings(args);
  auto now = std::chrono::steady_clock::now();
  // Due times and the six-interval wait must not overflow.
  EXPECT_GT(now + *t.engine_status_interval, now);
  EXPECT_GT(now + no_engine_wait(t.poll_interval), now);
  EXPECT_EQ(claim_backoff(t.poll_interval), Seconds(60));
}

TEST(ClaimBackoff, DoublesUpToSixtySeconds) {
  std::vector<long long> waits;
  Seconds d(5);
  for (int i = 0; i < 5; ++i) waits.push_back((d = claim_backoff(d)).count());
  EXPECT_EQ(waits, (std::vector<long long>{10, 20, 40, 60, 60}));
  // A poll interval above the cap: a failed claim waits only 60 s.
  EXPECT_EQ(claim_backoff(Seconds(90)).count(), 60);
  EXPECT_EQ(claim_backoff(Seconds(1)).count(), 2);
  EXPECT_EQ(no_engine_wait(Seconds(1)).count(), 6);
  EXPECT_EQ(no_engine_wait(Seconds(5)).count(), 30);
}

TEST(FinishRetryWait, GrowsAsPowersOfTwo) {
  std::vector<long long> waits;
  for (std::uint32_t n = 1; n <= kFinishAttempts; ++n) waits.push_back(finish_retry_wait(n).count());
  EXPECT_EQ(waits, (std::vector<long long>{2, 4, 8, 16, 32}));
}

TEST(JobInactive, OnlyTheExactCodeAnywhereInTheChain) {
  auto with_code = [](std::optional<std::string> code) {
    return api_error(ApiError{400, std::move(code), "m"}).context("rpc finish_job");
  };
  EXPECT_TRUE(is_job_inactive(with_code("P0002")));
  EXPECT_TRUE(is_job_inactive(with_code("P0002").context("outer")));
  EXPECT_FALSE(is_job_inactive(with_code("p0002")));
  EXPECT_FALSE(is_job_inactive(with_code("P0002 ")));
  EXPECT_FALSE(is_job_inactive(with_code("42501")));
  EXPECT_FALSE(is_job_inactive(with_code(std::nullopt)));
  // The text alone does not count: only the typed cause does.
  EXPECT_FALSE(is_job_inactive(Error("400 Bad Request (P0002): m")));
}

TEST(BackendParams, EveryFunctionGetsItsExactArguments) {
  struct Case {
    const char* what;
    Json got;
    const char* want;
  };
  const std::string os = build_os(), arch = build_arch();
  const Case cases[] = {
      {"register_worker", register_worker_params("bench-1", {"codex", "claude-code"}, {"kestrelyn"}),
       nullptr},
      {"claim", claim_params({"claude-code"}, {}), R"({"p_builtin_agents":[],"p_engines":["claude-code"]})"},
      {"claim, nothing logged in", claim_params({}, {"kestrelyn"}),
       R"({"p_builtin_agents":["kestrelyn"],"p_engines":[]})"},
      {"start_job", start_job_params("j-1"), R"({"p_job_id":"j-1"})"},
      {"finish, absent texts", finish_job_params("j-1", "succeeded", std::nullopt, std::nullopt),
       R"({"p_error":null,"p_job_id":"j-1","p_result_summary":null,"p_status":"succeeded"})"},
      {"finish, empty texts", finish_job_params("j-1", "failed", std::string(), std::string()),
       R"({"p_error":"","p_job_id":"j-1","p_result_summary":"","p_status":"failed"})"},
      {"finish, both texts", finish_job_params("j-1", "failed", std::string("did it"), std::string("boom")),
       R"({"p_error":"boom","p_job_id":"j-1","p_result_summary":"did it","p_status":"failed"})"},
      {"heartbeat", heartbeat_params(false), R"({"p_status":null})"},
      {"heartbeat, draining", heartbeat_params(true), R"({"p_status":"draining"})"},
      {"last heartbeat", offline_heartbeat_params(), R"({"p_status":"offline"})"},
  };
  for (const auto& c : cases) {
    std::string want = c.want ? c.want
                              : R"({"p_capabilities":{"arch":")" + arch + R"(","builtin_agents":["kestrelyn"],)" +
                                    R"("max_concurrent_jobs":1,"os":")" + os +
                                    R"("},"p_engines":["codex","claude-code"],"p_name":"bench-1","p_version":"0.3.0"})";
    EXPECT_EQ(to_json_text(c.got), want) << c.what;
  }
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(os, "linux");
  EXPECT_EQ(arch, "x86_64");
#endif
}

TEST(OwnerCancellation, NoRowOrExactlyCancelledInTheFirstRow) {
  struct Case {
    std::vector<std::string> statuses;
    bool cancelled;
  };
  const Case cases[] = {
      {{}, true},
      {{"cancelled"}, true},
      {{"cancelled", "running"}, true},
      {{"running", "cancelled"}, false},
      {{"Cancelled"}, false},
      {{"CANCELLED"}, false},
      {{"cancelled "}, false},
      {{"running"}, false},
  };
  for (const auto& c : cases) {
    std::vector<JobStatusRow> rows;
    for (const auto& s : c.statuses) rows.push_back({s});
    EXPECT_EQ(job_cancelled_by_owner(rows), c.cancelled) << ::testing::PrintToString(c.statuses);
  }
}

// The worker loop's plain rules: timing bounds, back-off, retry waits and
// what a job's status rows mean.
#include "worker/worker_rules.hpp"

#include <gtest/gtest.h>

using namespace korvane;

// Poll, heartbeat and job timeout are raised to at least 1, 5 and 10 seconds, and larger values
// pass unchanged: 2, 4 and 9 become 2, 5 and 10. The status interval has no such bound; 0 gives
// nullopt and 1 stays 1.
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

// UINT64_MAX does not fit a signed count of seconds, and even a count that fits can overflow once
// it is added to a time point with a finer unit. An overflow would put the due time in the past,
// which the comparisons with now would show.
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
  // Each result is the next input, so 5 gives 10, 20 and 40, then 80 is cut to 60 and stays there.
  for (int i = 0; i < 5; ++i) waits.push_back((d = claim_backoff(d)).count());
  EXPECT_EQ(waits, (std::vector<long long>{10, 20, 40, 60, 60}));
  // A poll interval above the cap: a failed claim waits only 60 s.
  EXPECT_EQ(claim_backoff(Seconds(90)).count(), 60);
  EXPECT_EQ(claim_backoff(Seconds(1)).count(), 2);
  // The wait is six poll intervals, with no 60 s cap: 5 s gives 30 s.
  EXPECT_EQ(no_engine_wait(Seconds(1)).count(), 6);
  EXPECT_EQ(no_engine_wait(Seconds(5)).count(), 30);
}

TEST(FinishRetryWait, GrowsAsPowersOfTwo) {
  std::vector<long long> waits;
  // Attempts count from 1, so the first wait is 2 s. The five expected values also pin
  // kFinishAttempts to 5.
  for (std::uint32_t n = 1; n <= kFinishAttempts; ++n) waits.push_back(finish_retry_wait(n).count());
  EXPECT_EQ(waits, (std::vector<long long>{2, 4, 8, 16, 32}));
}

// Only the first row counts, and its status must match "cancelled" exactly, including case and
// trailing spaces. An empty result also means cancelled, so a caller must not pass a failed query
// off as no rows.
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

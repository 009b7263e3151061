// The worker loop's helper activities: the claim, finishing a job with
// retries, the last heartbeat, and the three background tasks that run beside the claim loop (Ctrl-C
// watcher, heartbeat, one cancellation watcher per job). Each task is one
// coroutine started by its owner with spawn_task and ended through its
// handle; none of them fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supabase/client.hpp"
#include "supabase/records.hpp"
#include "util/async/cancellation.hpp"
#include "worker/worker_rules.hpp"

namespace korvane {

// A fixed schedule of ticks: tick k falls due at start + k * period, the
// first at the start. A tick that comes late moves none after it, so the
// ticks missed meanwhile are all due at once, none skipped. Plain
// arithmetic on the times it is given, so that it is tested without a clock.
class TickSchedule {
 public:
  TickSchedule(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period)
      : period_(period), next_(start) {}
  // When the next tick falls due.
  std::chrono::steady_clock::time_point next() const { return next_; }
  bool due(std::chrono::steady_clock::time_point now) const { return now >= next_; }
  // The next tick has been taken, however late: the one after falls due a
  // period after this one was due.
  void taken() { next_ += period_; }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// A timer that keeps a TickSchedule starting now: overdue ticks complete
// back to back.
class PeriodicTimer {
 public:
  explicit PeriodicTimer(std::chrono::steady_clock::duration period);
  Task<void> tick();
  // True when the next tick is already due.
  bool due() const;

 private:
  TickSchedule schedule_;
};

// Reports the end of a job with finish_job, retrying every failure but
// "P0002" up to five attempts. The waits come from `retry_wait` (2^n s
// unless a test shortens them); they are plain waits that no token cuts.
Task<void> finish_job_with_retry(std::shared_ptr<SupabaseClient> client, std::string job_id, std::string status,
                                 std::optional<std::string> summary, std::optional<std::string> error,
                                 std::function<Seconds(std::uint32_t)> retry_wait = finish_retry_wait);

// Asks the backend for the next job (claim_next_job). Once `stop` is
// cancelled a claim under way gets `grace` more for its reply and is then
// given up, its transfer ended: a claim the backend applied but whose reply
// never came is the same as a reply lost on the way, and fails the same way,
// under "rpc claim_next_job". Nothing is sent again.
Task<Result<std::optional<Job>>> claim_unless_stopped(std::shared_ptr<SupabaseClient> client,
                                                      std::vector<std::string> engine_ids,
                                                      std::vector<std::string> builtin_agents, CancellationToken stop,
                                                      std::chrono::milliseconds grace = kClaimStopGrace);

// The last heartbeat, "offline", given up when it has not ended within
// `limit` (its token renewal included).
Task<Status> mark_offline(std::shared_ptr<SupabaseClient> client,
                          std::chrono::milliseconds limit = kOfflineHeartbeatLimit);

// First Ctrl-C cancels `drain`, the second `abort`; SIGTERM or SIGHUP
// cancels both at once. One more signal after the abort ends the process as
// that signal would, after killing the groups of the agents still running.
Task<void> watch_signals(CancellationToken drain, CancellationToken abort);

// One worker_heartbeat per period, the first one period after the start;
// "draining" once `drain` is cancelled. Runs until its handle cancels it.
Task<void> heartbeat_loop(std::chrono::steady_clock::duration period, std::shared_ptr<SupabaseClient> client,
                          CancellationToken drain);

// Checks the job's status row at once and then every `period`; cancels
// `job_token` when the row is gone or reads "cancelled". When `abort` is
// cancelled it first sets `aborted`, then cancels `job_token`. Ends after
// cancelling the job token, otherwise runs until its handle cancels it.
// `aborted` belongs to the job's task, which ends the watcher before it
// goes.
Task<void> watch_job_cancellation(std::string job_id, std::shared_ptr<SupabaseClient> client,
                                  CancellationToken job_token, CancellationToken abort, bool& aborted,
                                  std::chrono::steady_clock::duration period = kCancelCheckPeriod);

}  // namespace korvane

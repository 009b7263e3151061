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

#include "supabase/client.hpp"
#include "util/async.hpp"
#include "worker/worker_rules.hpp"

namespace korvane {

// A timer with a fixed schedule: tick k falls due at start + k * period,
// the first at once; overdue ticks complete back to back, none is skipped.
class PeriodicTimer {
 public:
  explicit PeriodicTimer(std::chrono::steady_clock::duration period);
  Task<void> tick();
  // True when the next tick is already due.
  bool due() const;

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// Reports the end of a job with finish_job, retrying every failure but
// "P0002" up to five attempts. The waits come from `retry_wait` (2^n s
// unless a test shortens them); they are plain waits that no token cuts.
Task<void> finish_job_with_retry(std::shared_ptr<SupabaseClient> client, std::string job_id, std::string status,
                                 std::optional<std::string> summary, std::optional<std::string> error,
                                 std::function<Seconds(std::uint32_t)> retry_wait = finish_retry_wait);

// Asks the backend for the next job. Once `stop` is cancelled a claim under
// way gets `grace` more for its reply and is then given up, its transfer
// ended: a claim the backend applied but whose reply never came is the same
// as a reply lost on the way, and fails the same way, under "rpc
// claim_next_job". Nothing is sent again.
Task<Result<std::optional<Job>>> claim_next_job(std::shared_ptr<SupabaseClient> client, Json params,
                                                CancellationToken stop,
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

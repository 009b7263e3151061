#include "worker/worker_tasks.hpp"

#include <signal.h>

#include <random>
#include <variant>

#include "platform/signals.hpp"
#include "supabase/jobs.hpp"
#include "supabase/workers.hpp"
#include "util/async/race.hpp"
#include "util/async/timers.hpp"
#include "util/log.hpp"
#include "util/log_targets.hpp"

namespace korvane {

namespace {

// Both sources of a race are ready: neither gets a fixed priority.
bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

}  // namespace

// ---- periodic timer ----

PeriodicTimer::PeriodicTimer(std::chrono::steady_clock::duration period)
    : schedule_(std::chrono::steady_clock::now(), period) {}

Task<void> PeriodicTimer::tick() {
  co_await sleep_until(schedule_.next());
  // Taken only once the tick completed, so a cancelled wait loses no tick.
  schedule_.taken();
}

bool PeriodicTimer::due() const { return schedule_.due(std::chrono::steady_clock::now()); }

// ---- the claim and the last heartbeat ----

namespace {

Task<void> after_stop(CancellationToken stop, std::chrono::milliseconds grace) {
  co_await stop.cancelled();
  co_await sleep_for(grace);
}

}  // namespace

Task<Result<std::optional<Job>>> claim_unless_stopped(std::shared_ptr<SupabaseClient> client,
                                                      std::vector<std::string> engine_ids,
                                                      std::vector<std::string> builtin_agents, CancellationToken stop,
                                                      std::chrono::milliseconds grace) {
  co_return co_await unless(claim_next_job(*client, std::move(engine_ids), std::move(builtin_agents)),
                            after_stop(stop, grace), [grace]() -> Result<std::optional<Job>> {
                              return Error("no reply " + wait_text(grace) +
                                           " after the stop; the backend may have applied it")
                                  .context(kClaimNextJobContext);
                            });
}

Task<Status> mark_offline(std::shared_ptr<SupabaseClient> client, std::chrono::milliseconds limit) {
  auto sent = co_await with_deadline(offline_heartbeat(*client), limit);
  if (!sent) co_return Error("no reply within " + wait_text(limit)).context(kHeartbeatContext);
  co_return std::move(*sent);
}

// ---- finishing a job ----

Task<void> finish_job_with_retry(std::shared_ptr<SupabaseClient> client, std::string job_id, std::string status,
                                 std::optional<std::string> summary, std::optional<std::string> error,
                                 std::function<Seconds(std::uint32_t)> retry_wait) {
  const FinishReport report{std::move(status), std::move(summary), std::move(error)};
  for (std::uint32_t attempt = 1; attempt <= kFinishAttempts; ++attempt) {
    Status sent = co_await finish_job(*client, job_id, report);
    if (sent.ok()) co_return;
    if (is_job_inactive(sent.error())) {
      log::info(kWorkerTarget, "job is no longer active (cancelled?)", {{"job", job_id}});
      co_return;
    }
    log::warn(kWorkerTarget, "finish_job failed: " + sent.error().one_line(), {{"job", job_id}, {"attempt", attempt}});
    co_await sleep_for(retry_wait(attempt));
  }
  log::error(kWorkerTarget, "giving up on finish_job", {{"job", job_id}});
}

// ---- stop signals ----

Task<void> watch_signals(CancellationToken drain, CancellationToken abort) {
  auto ex = co_await asio::this_coro::executor;
  platform::SignalWatch signals(ex, platform::stop_signals());
  // A watch that cannot be had counts as two presses, so a worker that
  // cannot watch Ctrl-C stops instead of running on unstoppable.
  auto next_signal = [&]() -> Task<std::optional<int>> { co_return co_await signals.received().recv(); };

  int sig = (co_await next_signal()).value_or(SIGINT);
  if (sig == SIGINT) {
    log::info(kWorkerTarget, "shutting down after the current job (signal again to abort it)");
    drain.cancel();
    sig = (co_await next_signal()).value_or(SIGINT);
  }
  // A service manager's SIGTERM and a closed terminal's SIGHUP do not wait
  // for the job: whoever sends them follows up with SIGKILL.
  if (sig != SIGINT) log::warn(kWorkerTarget, "stopping on " + platform::signal_name(sig));
  log::warn(kWorkerTarget, "aborting the current job");
  drain.cancel();
  abort.cancel();

  // One more and the worker ends at once; its agents' groups go with it.
  if (std::optional<int> last = co_await next_signal()) platform::end_by_signal(*last);
}

// ---- heartbeat ----

Task<void> heartbeat_loop(std::chrono::steady_clock::duration period, std::shared_ptr<SupabaseClient> client,
                          CancellationToken drain) {
  PeriodicTimer timer(period);
  co_await timer.tick();  // the first tick is the start itself: nothing to report yet
  for (;;) {
    co_await timer.tick();
    Status sent = co_await worker_heartbeat(*client, drain.is_cancelled());
    if (!sent.ok()) log::warn(kWorkerTarget, "heartbeat failed: " + sent.error().one_line());
  }
}

// ---- job cancellation ----

Task<void> watch_job_cancellation(std::string job_id, std::shared_ptr<SupabaseClient> client,
                                  CancellationToken job_token, CancellationToken abort, bool& aborted,
                                  std::chrono::steady_clock::duration period) {
  PeriodicTimer timer(period);
  for (;;) {
    bool abort_wins;
    if (abort.is_cancelled() && timer.due()) {
      abort_wins = coin_flip();
      if (!abort_wins) co_await timer.tick();
    } else {
      abort_wins = !co_await ends_first(timer.tick(), abort.cancelled());
    }
    if (abort_wins) {
      // Set before the job token is cancelled: whoever sees the job
      // cancelled and then reads the flag knows it was the worker's abort.
      aborted = true;
      job_token.cancel();
      co_return;
    }
    auto rows = co_await select_job_status(*client, job_id);
    if (!rows.ok()) {
      log::debug(kWorkerTarget, "cancellation check failed: " + rows.error().one_line());
      continue;
    }
    if (job_cancelled_by_owner(rows.value())) {
      job_token.cancel();
      co_return;
    }
  }
}

}  // namespace korvane

/*
 * Stateless helpers: they clamp the operator's settings into WorkerTimings, work out waits and
 * read job status rows.
 */
#include "worker/worker_rules.hpp"

#include <algorithm>

#include "worker/worker_context.hpp"

namespace korvane {

namespace {

Seconds bounded_secs(std::uint64_t secs, Seconds lower) {
  // Cut before the cast so the count fits; 0 becomes the lower bound.
  return std::max(Seconds(static_cast<Seconds::rep>(std::min(secs, kMaxSettingSecs))), lower);
}

}  // namespace

WorkerTimings worker_timings(const WorkerArgs& args) {
  WorkerTimings t;
  t.poll_interval = bounded_secs(args.poll_interval_secs, kMinPollInterval);
  t.heartbeat_interval = bounded_secs(args.heartbeat_interval_secs, kMinHeartbeatInterval);
  t.job_timeout = bounded_secs(args.job_timeout_secs, kMinJobTimeout);
  // Zero means no refresh, so it must not be raised to 1 s.
  if (args.engine_status_interval_secs != 0) {
    t.engine_status_interval = bounded_secs(args.engine_status_interval_secs, Seconds(1));
  }
  return t;
}

// From 20 s the waits run 40, 60, 60; a current 300 s also drops to 60.
Seconds claim_backoff(Seconds current) { return std::min(current * 2, kMaxClaimBackoff); }

Seconds no_engine_wait(Seconds poll_interval) { return poll_interval * static_cast<Seconds::rep>(kNoEngineWaitPolls); }

Seconds finish_retry_wait(std::uint32_t attempt) { return Seconds(Seconds::rep(1) << attempt); }

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

bool job_cancelled_by_owner(const std::vector<JobStatusRow>& rows) {
  // front() needs a row, so emptiness is tested first.
  return rows.empty() || rows.front().status == "cancelled";
}

}  // namespace korvane

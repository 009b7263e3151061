// The worker loop of `run`: it registers the worker, claims jobs one at a
// time with back-off, starts and finishes them, keeps engine status fresh,
// and beside it runs the heartbeat, the Ctrl-C watcher and, per job, the
// cancellation watcher. This file: the fixed timings, the bounds put on the
// operator's timing settings, and how the loop reads what the backend
// answers. Everything here is plain code; the coroutines that act on it live
// in the files next to it, and the backend calls in supabase/.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/cli.hpp"
#include "supabase/records.hpp"
#include "util/log_targets.hpp"

namespace korvane {

using Seconds = std::chrono::seconds;


inline constexpr Seconds kMinPollInterval{1};
inline constexpr Seconds kMinHeartbeatInterval{5};
inline constexpr Seconds kMaxClaimBackoff{60};
// Without a logged-in engine the loop waits this many poll intervals.
inline constexpr std::uint64_t kNoEngineWaitPolls = 6;
inline constexpr Seconds kCancelCheckPeriod{3};
inline constexpr std::uint32_t kFinishAttempts = 5;
// A stop leaves a claim under way this long for its reply, and gives the
// "offline" heartbeat this long in all: with no job running the worker must
// be gone well within the 10 s a container manager waits before SIGKILL,
// whatever the backend or the name server does.
inline constexpr std::chrono::milliseconds kClaimStopGrace{3000};
inline constexpr std::chrono::milliseconds kOfflineHeartbeatLimit{5000};

// Settings larger than this (ten years) are cut to it, so due times and
// waits built from them, up to six intervals ahead, stay far inside the
// steady clock's range of about 292 years in nanoseconds.
inline constexpr std::uint64_t kMaxSettingSecs = 10ull * 365 * 24 * 3600;

// The timing settings with their lower bounds applied.
struct WorkerTimings {
  Seconds poll_interval;
  Seconds heartbeat_interval;
  Seconds job_timeout;
  std::optional<Seconds> engine_status_interval;  // none: never refresh
};
WorkerTimings worker_timings(const WorkerArgs& args);

// The wait after a failed claim: twice the current one, at most 60 s.
Seconds claim_backoff(Seconds current);
// The wait while no engine is logged in: six poll intervals.
Seconds no_engine_wait(Seconds poll_interval);
// The wait after failed finish_job attempt n (1-based): 2^n seconds.
Seconds finish_retry_wait(std::uint32_t attempt);

// "3 s" for whole seconds, else "250 ms".
std::string wait_text(std::chrono::milliseconds wait);

// True when the status select says the job must stop: no row, or a first
// row whose status is exactly "cancelled".
bool job_cancelled_by_owner(const std::vector<JobStatusRow>& rows);

}  // namespace korvane

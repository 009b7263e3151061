/*
 * Turns unsigned seconds into a job timeout, bounded at both ends.
 */
#include "worker/worker_context.hpp"

#include <algorithm>
#include <limits>

namespace korvane {

std::chrono::seconds job_timeout_from_secs(std::uint64_t secs) {
  using Rep = std::chrono::seconds::rep;
  const auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  // Cut before the cast; a larger value could turn negative.
  const auto clamped = static_cast<Rep>(std::min(secs, max_secs));
  return std::max(std::chrono::seconds(clamped), kMinJobTimeout);
}

}  // namespace korvane

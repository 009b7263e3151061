/*
 * Sends a translator's collected events to the backend in one insert, then sorts the outcome into
 * success, a refusal that stops later inserts, or a logged loss.
 */
#include "events/event_recording.hpp"

#include <string>
#include <vector>

#include "supabase/client.hpp"
#include "supabase/replies.hpp"
#include "util/log.hpp"

namespace korvane {

namespace {

constexpr const char* kRecordingTarget = "korvane_worker::runner";

bool recording_refused(const Error& error) {
  const ApiError* api = error.find<ApiError>();
  return api && api->code && *api->code == kRecordingRefusedCode;
}

}  // namespace

Task<void> flush_job_events(EventTranslator& events, bool close_pending) {
  if (close_pending) flush_pending_text(events);
  // Taken before the checks, so the list is emptied even when nothing can be sent; a failed batch
  // is not put back.
  std::vector<JobEvent> batch = take_events(events);
  if (batch.empty() || !events.job || events.job->recording_off || !events.job->client) co_return;

  // Used again after the await, so the binding must stay in place until the insert returns.
  JobBinding& job = *events.job;
  Status sent = co_await job.client->insert(kEventsTable, job_event_rows(batch, job.job_id));
  if (sent.ok()) co_return;
  if (recording_refused(sent.error())) {
    job.recording_off = true;
    co_return;
  }
  log::warn(kRecordingTarget,
            "failed to record " + std::to_string(batch.size()) + " event(s): " + sent.error().one_line(),
            {{"job", job.job_id}});
}

}  // namespace korvane

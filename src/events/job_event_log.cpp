#include "events/job_event_log.hpp"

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

JobEventLog::JobEventLog(EventTranslator translator, std::shared_ptr<SupabaseClient> client, std::string job_id)
    : translator_(std::move(translator)), client_(std::move(client)), job_id_(std::move(job_id)) {}

void JobEventLog::translate(AgentNotice notice) { translate_update(translator_, std::move(notice)); }

void JobEventLog::end_turn() { flush_turn_message(translator_); }

Task<void> JobEventLog::record(JobEvent event) {
  flush_and_push(translator_, std::move(event));
  co_await write_collected();
}

Task<void> JobEventLog::flush() {
  flush_pending_text(translator_);
  co_await write_collected();
}

// The list is emptied whatever becomes of the batch, so a log whose
// recording is off collects nothing.
Task<void> JobEventLog::write_collected() {
  std::vector<JobEvent> batch = take_events(translator_);
  if (batch.empty() || recording_off_ || !client_) co_return;

  Status sent = co_await client_->insert(kEventsTable, job_event_rows(batch, job_id_));
  if (sent.ok()) co_return;
  if (recording_refused(sent.error())) {
    recording_off_ = true;
    co_return;
  }
  log::warn(kRecordingTarget,
            "failed to record " + std::to_string(batch.size()) + " event(s): " + sent.error().one_line(),
            {{"job", job_id_}});
}

}  // namespace korvane

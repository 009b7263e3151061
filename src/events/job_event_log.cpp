#include "events/job_event_log.hpp"

#include <string>
#include <utility>
#include <vector>

#include "supabase/client.hpp"
#include "supabase/job_events.hpp"
#include "supabase/replies.hpp"
#include "util/log.hpp"
#include "util/log_targets.hpp"

namespace korvane {

namespace {

constexpr std::size_t kKeptRowCapacity = 1 << 20;

bool recording_refused(const Error& error) {
  const ApiError* api = error.find<ApiError>();
  return api && api->code && *api->code == kRecordingRefusedCode;
}

}  // namespace

JobEventLog::JobEventLog(EventTranslator translator, std::shared_ptr<SupabaseClient> client, std::string job_id,
                         std::size_t batch_memory, std::filesystem::path spill_dir)
    : translator_(std::move(translator)),
      client_(std::move(client)),
      job_id_(std::move(job_id)),
      batch_memory_(batch_memory),
      spill_dir_(std::move(spill_dir)) {}

void JobEventLog::translate(AgentNotice notice) {
  translate_update(translator_, std::move(notice));
  collect();
}

void JobEventLog::end_turn() {
  flush_turn_message(translator_);
  collect();
}

Task<void> JobEventLog::record(JobEvent event) {
  flush_and_push(translator_, std::move(event));
  co_await write_collected();
}

Task<void> JobEventLog::flush() {
  flush_held(translator_);
  co_await write_collected();
}

Task<void> JobEventLog::flush_tick() {
  flush_on_tick(translator_);
  co_await write_collected();
}

Task<void> JobEventLog::stop_recording_at_cancel() {
  release_overdue_calls(translator_);
  collect();
  batch_.reset();
  batch_events_ = 0;
  if (waited_count_ > 0) {
    batch_ = std::make_shared<SpillBuffer>(batch_memory_, spill_dir_);
    keep_text(*batch_, "[");
    keep_text(*batch_, waited_rows_);
    batch_events_ = std::exchange(waited_count_, 0);
    std::string().swap(waited_rows_);
  }
  co_await write_collected();
  recording_off_ = true;
}

void JobEventLog::close_open_calls(std::string_view why) {
  korvane::close_open_calls(translator_, why);
  collect();
}

// Events that can never be written are not kept at all: the batch they
// would join is dropped at its write.
void JobEventLog::collect() {
  const std::vector<std::size_t> waited = std::exchange(translator_.waited_calls, {});
  std::vector<JobEvent> events = take_events(translator_);
  if (events.empty() || recording_off_ || !client_) return;
  auto next_waited = waited.begin();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const bool was_waiting = next_waited != waited.end() && *next_waited == i;
    if (was_waiting) {
      ++next_waited;
      if (waited_count_++ > 0) waited_rows_ += ',';
    }
    if (!batch_) batch_ = std::make_shared<SpillBuffer>(batch_memory_, spill_dir_);
    keep_text(*batch_, batch_events_ == 0 ? "[" : ",");
    // A long message goes into the batch in pieces, never copied whole.
    put_job_event_row_text(std::move(events[i]), job_id_, row_, [&](std::string_view piece) {
      keep_text(*batch_, piece);
      if (was_waiting) waited_rows_ += piece;
    });
    ++batch_events_;
    // The storage serves the next row, unless a huge event grew it.
    if (row_.capacity() > kKeptRowCapacity) std::string().swap(row_);
  }
}

Task<Status> JobEventLog::write_alone(JobEvent event) {
  if (!client_) co_return Status();
  auto row = std::make_shared<SpillBuffer>(batch_memory_, spill_dir_);
  put_job_event_row_text(std::move(event), job_id_, row_, [&](std::string_view piece) { keep_text(*row, piece); });
  co_return co_await insert_job_events(*client_, std::move(row));
}

// A batch that cannot move to a file stays whole in memory: losing events
// would be worse than the memory.
void JobEventLog::keep_text(SpillBuffer& batch, std::string_view text) {
  Status kept = batch.append(text);
  if (kept.ok() || spill_warned_) return;
  spill_warned_ = true;
  log::warn(kRunnerTarget, "keeping job events in memory: " + kept.error().one_line(), {{"job", job_id_}});
}

// The batch is emptied whatever becomes of it, so a log whose recording is
// off collects nothing.
Task<void> JobEventLog::write_collected() {
  collect();
  const std::size_t count = std::exchange(batch_events_, 0);
  std::shared_ptr<SpillBuffer> batch = std::move(batch_);
  waited_count_ = 0;
  waited_rows_.clear();
  if (count == 0 || recording_off_ || !client_) co_return;
  keep_text(*batch, "]");

  Status sent = co_await insert_job_events(*client_, std::move(batch));
  if (sent.ok()) co_return;
  if (recording_refused(sent.error())) {
    recording_off_ = true;
    co_return;
  }
  log::warn(kRunnerTarget, "failed to record " + std::to_string(count) + " event(s): " + sent.error().one_line(),
            {{"job", job_id_}});
}

}  // namespace korvane

// A job's event log: the one owner of the job's event translator and the one
// writer of the job's events to the backend (insert_job_events). Everything the job's owner sees passes
// through it: the agent's notices are translated and collected, the runner's
// own milestones are recorded at once, and what was collected is written as
// one batch per write. Events become row text the moment they are
// collected, and a batch's text past a small bound waits in an unlinked
// temporary file, so a batch of any size costs little memory. Writing events
// never fails a job: a batch the backend does not take is logged and dropped,
// and a refusal of the worker's right to write them ("42501") stops the
// recording for good.
//
// A log is owned by one task at a time and needs no lock; writes are awaited
// in place, so batches never overlap and reach the backend in order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/agent_notice.hpp"
#include "events/event_translator.hpp"
#include "events/job_event.hpp"
#include "platform/spill_buffer.hpp"
#include "util/async/async.hpp"

namespace korvane {

class SupabaseClient;

// PostgreSQL's insufficient-privilege code.
inline constexpr const char* kRecordingRefusedCode = "42501";

class JobEventLog {
 public:
  // Writes with `client` under `job_id`, recording on. A log without a
  // client only empties its list on every write. A batch keeps up to
  // `batch_memory` bytes of its text in memory, the rest in a file in
  // `spill_dir`.
  JobEventLog(EventTranslator translator, std::shared_ptr<SupabaseClient> client, std::string job_id,
              std::size_t batch_memory = kSpillMemoryBound, std::filesystem::path spill_dir = kDefaultTempDir);

  // Collects the events of one agent notice until the next write.
  void translate(AgentNotice notice);
  // The agent's turn ended normally: in progress mode its reply becomes an event.
  void end_turn();

  // A milestone: streamed text received before it comes first, and
  // everything collected is written before this returns. Never fails.
  Task<void> record(JobEvent event);
  // Writes everything collected, what the translator held back (streamed
  // text, tool calls waiting for their details) closed into events first:
  // the last writes of a run. Never fails.
  Task<void> flush();
  // The prompt's tick: as flush, but a tool call waits for its details a
  // few ticks before it is written without them.
  Task<void> flush_tick();

  // Writes `event` alone and at once, whatever the recording says, leaving
  // what was collected as it is: for what the job's owner must learn even
  // once the recording is off. The failure is the caller's to weigh; it
  // turns nothing off.
  Task<Status> write_alone(JobEvent event);

  // From now on every write drops what was collected; nothing turns the
  // recording back on. Used once the job's owner has cancelled it.
  void stop_recording() { recording_off_ = true; }
  // The job was cancelled while its agent works: what was collected since
  // the last write is dropped and the recording stops, but the tool calls
  // that waited for their details through a write go out first, as they
  // stand or as they were when they went out since: without the wait they
  // would have been in that write. Never fails.
  Task<void> stop_recording_at_cancel();
  // Each tool call still going gets a failed result saying why it never
  // ended (see close_open_calls), collected for the next write.
  void close_open_calls(std::string_view why);
  bool recording() const { return !recording_off_; }

  // The job's summary (see final_agent_text).
  std::optional<std::string> summary() const { return final_agent_text(translator_); }
  // What the engine said of its turn's failure (see failed_turn_text).
  std::optional<std::string> failed_turn_text(const TurnNotes& turn) const {
    return korvane::failed_turn_text(translator_, turn);
  }

 private:
  // Moves what the translator recorded into the batch's text.
  void collect();
  void keep_text(SpillBuffer& batch, std::string_view text);
  Task<void> write_collected();

  EventTranslator translator_;
  std::shared_ptr<SupabaseClient> client_;
  std::string job_id_;
  bool recording_off_ = false;

  std::size_t batch_memory_;
  std::filesystem::path spill_dir_;
  // The batch: "[" and its rows so far, "," between them; made on its first row.
  std::shared_ptr<SpillBuffer> batch_;
  std::size_t batch_events_ = 0;
  // The rows of the batch's tool calls that had waited through a write (see
  // waited_calls of EventTranslator), "," between them: what a cancel
  // writes of the batch. At most the calls held at one write.
  std::string waited_rows_;
  std::size_t waited_count_ = 0;
  std::string row_;  // reused for every row
  bool spill_warned_ = false;
};

}  // namespace korvane

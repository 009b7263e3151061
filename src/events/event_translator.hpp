// The per-job event recorder: turns what an agent reports (AgentNotice) into
// job events, hides workspace paths and the home directory in every event it
// keeps, and holds them until they are taken out. Progress mode (jobs of a
// built-in agent) shows plain-words steps and one reply per turn; full mode
// (other jobs and `exec`) shows tool calls, results and streamed text. It
// writes nothing itself: a job's translator belongs to its event log.
//
// A translator is owned by one task at a time and needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/agent_notice.hpp"
#include "events/job_event.hpp"

namespace korvane {

// Limits on texts shown to a job's owner, in characters.
inline constexpr size_t kToolTextLimit = 4000;
inline constexpr size_t kStreamTextLimit = 8000;
inline constexpr size_t kSummaryLimit = 50000;

// Tool call id -> title, kept for the whole job, so it is compact: the texts
// sit back to back in blocks that never move, and the index holds one 32-bit
// place per entry. A title is replaced, never removed.
class ToolTitles {
 public:
  void set(std::string_view id, std::string_view title);
  std::optional<std::string_view> find(std::string_view id) const;
  std::size_t size() const { return count_; }

 private:
  struct Entry {
    std::string_view id;
    std::string_view title;
  };
  Entry entry_at(std::uint32_t place) const;
  std::uint32_t append(std::string_view id, std::string_view title);
  // The slot holding `id`, or the empty slot where it would go.
  std::size_t slot_for(std::string_view id) const;
  void grow();

  std::vector<std::string> blocks_;
  std::vector<std::uint32_t> slots_;  // place + 1; 0 is an empty slot
  std::size_t count_ = 0;
};

// A reply kept for the job's summary: the text as received, up to the point
// where what is kept fixes the summary whatever follows, so a reply of any
// length costs no more than the summary.
struct KeptReply {
  std::string text;
  bool settled = false;        // nothing more is kept
  std::size_t next_check = 0;  // size at which to check again
};

// Agents may send a tool call before its details are known (its title,
// input and locations follow in updates that carry only what changed), so a
// call's event waits until the call starts, ends or asks, until anything
// else is recorded, or for a few ticks; what comes later is kept for its
// result. Bounds: calls held at once, calls whose content is kept.
inline constexpr size_t kHeldCallLimit = 16;
inline constexpr size_t kKeptCallOutputs = 64;
inline constexpr int kHeldCallTicks = 3;

struct EventTranslator {
  // A tool call whose event waits for the details its updates bring.
  struct HeldCall {
    std::string id;
    std::string title;
    Json data;      // the event's data so far
    int ticks = 0;  // ticks it has waited
  };
  // The text of the latest content an unfinished call's updates brought.
  struct CallOutput {
    std::string id;
    std::string text;
  };
  struct PendingText {
    std::string kind;  // agent_message or agent_thought
    std::string text;
    size_t chars = 0;
  };

  std::vector<JobEvent> events;  // recorded, not yet taken out, in order
  KeptReply transcript;             // full mode: every reply chunk of the job
  std::vector<std::string> roots;  // paths to hide, longest first
  KeptReply turn_text;             // progress mode: reply since the last tool call
  std::optional<PendingText> pending;  // full mode: streamed text not yet emitted
  std::string spare_text;  // the storage of the last pending text, kept for the next
  std::optional<std::string> last_progress_key;  // progress mode: drops repeated steps
  std::optional<std::string> last_agent_message;  // progress mode: last turn's reply, paths not hidden
  std::optional<std::string> home;  // shown as "~"
  ToolTitles tool_titles;  // full mode: each title as a result repeats it
  std::vector<HeldCall> held_calls;     // full mode: in arrival order
  std::vector<CallOutput> call_outputs;  // full mode: oldest first
  // Reply text is kept apart where a tool call or another message came
  // between two parts of it.
  bool reply_break = false;
  std::optional<std::size_t> last_message_id;  // its hash
  bool progress_mode = false;
};

// Roots of at most one byte are dropped (hiding "/" would mangle every path);
// the rest are tried longest first, each once.
EventTranslator new_event_translator(bool progress_mode, std::vector<std::string> roots);

// Sets the home directory to hide from the HOME value, when that is valid text
// longer than one byte.
void set_home_to_hide(EventTranslator& t, const std::optional<std::string>& home);

void translate_update(EventTranslator& t, AgentNotice notice);
// Emits the streamed text held so far as one event (trimmed; blank text is dropped).
void flush_pending_text(EventTranslator& t);
// The periodic flush while the agent works: the streamed text, and the tool
// calls that have waited kHeldCallTicks ticks for their details.
void flush_on_tick(EventTranslator& t);
// Emits everything held back: tool calls waiting for details, streamed text.
void flush_held(EventTranslator& t);
// Emits the tool calls waiting for details, as they stand.
void release_held_calls(EventTranslator& t);
// Hides paths in the event and records it; streamed text received before a
// milestone comes first.
void flush_and_push(EventTranslator& t, JobEvent event);
// Progress mode: emits the finished turn's reply, shown as the summary shows
// it (at most kSummaryLimit characters); call after a prompt that ended normally.
void flush_turn_message(EventTranslator& t);
// The job's summary: the last turn's reply (progress mode) or every reply
// chunk of the job (full mode), trimmed, paths hidden, at most kSummaryLimit
// characters.
std::optional<std::string> final_agent_text(const EventTranslator& t);
// Takes every recorded event out, leaving the list empty.
std::vector<JobEvent> take_events(EventTranslator& t);

}  // namespace korvane

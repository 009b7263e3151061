// The per-job event recorder: turns what an agent reports (AgentNotice) into
// job events, hides workspace paths and the home directory in every event it
// keeps (path_hiding.hpp), and holds them until they are taken out. Progress
// mode (jobs of a built-in agent) shows plain-words steps and one reply per
// turn; full mode (other jobs and `exec`) shows tool calls, results and
// streamed text (tool calls: tool_calls.hpp). The job's summary
// (summary.hpp) is kept in either. It writes nothing itself: a job's
// translator belongs to its event log.
//
// A translator is owned by one task at a time and needs no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/agent_notice.hpp"
#include "acp/turn_notes.hpp"
#include "events/held_calls.hpp"
#include "events/job_event.hpp"
#include "events/open_calls.hpp"
#include "events/path_hiding.hpp"
#include "events/printed_output.hpp"
#include "events/summary.hpp"
#include "events/tool_texts.hpp"
#include "events/tool_titles.hpp"

namespace korvane {

// What full mode keeps between notices.
struct FullMode {
  struct PendingText {
    std::string kind;  // agent_message or agent_thought
    std::string text;  // its paths hidden, as far as what follows cannot change them
    size_t chars = 0;  // of `text`
    PathHidingStream hiding;  // what may still be part of a path
  };

  KeptReply transcript;                // every reply chunk of the job
  std::optional<PendingText> pending;  // streamed text not yet emitted
  std::string spare_text;  // the storage of the last pending text, kept for the next
  ToolTitles tool_titles;  // each title as a result repeats it
  HeldCalls held_calls;
  HeldPermissions held_permissions;
  std::vector<CallOutput> call_outputs;  // oldest first
  OpenCalls open_calls;  // shown or held, no result yet
  std::vector<CallOutput> printed_outputs;  // what commands printed, oldest first
  // Reply text is kept apart where a tool call came between two parts of it.
  bool reply_break = false;
};

// What progress mode keeps between notices.
struct ProgressMode {
  KeptReply turn_text;                            // reply since the last tool call
  std::optional<std::string> last_progress_key;   // drops repeated steps
  std::optional<std::string> last_agent_message;  // last turn's reply, paths not hidden
};

struct EventTranslator {
  std::vector<JobEvent> events;  // recorded, not yet taken out, in order
  // The places in `events` of the tool calls that had waited through a tick
  // for their details when they were recorded, in order: without the wait
  // they would have gone out with that tick.
  std::vector<std::size_t> waited_calls;
  PathHiding hiding;
  // Reply text is kept apart where another message (by the agent's
  // messageId) came between two parts of it.
  std::optional<std::size_t> last_message_id;  // the last reply chunk's, hashed; none when it had none
  std::variant<FullMode, ProgressMode> mode;
};

// The roots are hidden as new_path_hiding says.
EventTranslator new_event_translator(bool progress_mode, std::vector<std::string> roots);

// Sets the home directory to hide (see set_home_to_hide of PathHiding).
void set_home_to_hide(EventTranslator& t, const std::optional<std::string>& home);

void translate_update(EventTranslator& t, AgentNotice notice);
// Hides paths in the event and records it.
void push_event(EventTranslator& t, JobEvent event);
// Emits the streamed text held so far as one event (trimmed; blank text is dropped).
void flush_pending_text(EventTranslator& t);
// The periodic flush while the agent works: the streamed text, and the tool
// calls that have waited kHeldCallTicks ticks for their details.
void flush_on_tick(EventTranslator& t);
// Emits everything held back: tool calls waiting for details, streamed text.
void flush_held(EventTranslator& t);
// Whether tool calls wait for their details (or permissions for their calls).
bool has_held_calls(const EventTranslator& t);
// Emits the tool calls waiting for details, as they stand, then the
// permissions waiting for their calls.
void release_held_calls(EventTranslator& t);
// Emits, as they stand, the tool calls that have waited for their details
// through a tick: without the wait they would have gone out with it.
void release_overdue_calls(EventTranslator& t);
// Gives every tool call that has no result yet a failed one whose output
// says why it never ended: for a run that ends with calls still going.
void close_open_calls(EventTranslator& t, std::string_view why);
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
// What the engine said of its turn's failure as the job's owner reads it:
// paths hidden, then cut to kFailedTurnTextLimit characters; none when it
// said nothing.
std::optional<std::string> failed_turn_text(const EventTranslator& t, const TurnNotes& turn);
// Takes every recorded event out, leaving the list empty (and
// waited_calls with it).
std::vector<JobEvent> take_events(EventTranslator& t);

}  // namespace korvane

#include "events/event_translator.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "events/printed_output.hpp"
#include "events/tool_calls.hpp"
#include "events/tool_texts.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

std::string text_or_empty(const Json& object, const char* key) { return std::string(update_text(object, key)); }

// The text trimmed and repaired, in its own storage when it is valid.
std::string repaired_trimmed(std::string text) {
  const std::string_view trimmed = trim_white_space(text);
  if (!is_valid_utf8(trimmed)) return utf8_lossy(trimmed);
  const size_t begin = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - text.data());
  text.resize(begin + trimmed.size());
  text.erase(0, begin);
  return text;
}

// The streamed text's paths are hidden as it comes, so a part cut at
// kStreamTextLimit or at a tick measures what the owner sees and never ends
// in a piece of a host path. `part`: the stream goes on, and what may still
// turn out to be a path waits for the next part.
void flush_pending(EventTranslator& t, FullMode& full, bool part = false) {
  if (!full.pending) return;
  FullMode::PendingText taken = std::move(*full.pending);
  full.pending.reset();
  if (!part) taken.hiding.finish(t.hiding, taken.text);
  std::optional<FullMode::PendingText> rest;
  if (taken.hiding.holds_back()) rest = FullMode::PendingText{taken.kind, std::string(), 0, std::move(taken.hiding)};
  // The event gets a copy of its size; the storage, grown to a flush's
  // size, serves the next pending text. Storage that one huge chunk grew is
  // not kept, and becomes the event's.
  const bool keep_storage = taken.text.capacity() <= 4 * kStreamTextLimit;
  std::string text = keep_storage ? repaired_trimmed(std::string(trim_white_space(taken.text)))
                                  : repaired_trimmed(std::move(taken.text));
  if (keep_storage) {
    full.spare_text = std::move(taken.text);
    full.spare_text.clear();
  }
  full.pending = std::move(rest);
  if (text.empty()) return;
  push_event(t, job_event(std::move(taken.kind), std::move(text)));
}

// Everything held back goes out before any other event, in order.
void settle(EventTranslator& t, FullMode& full) {
  release_all_held(t, full);
  flush_pending(t, full);
}

void settle(EventTranslator& t) {
  if (auto* full = std::get_if<FullMode>(&t.mode)) settle(t, *full);
}

// The update is the translator's own (the notice is consumed), so its
// values are moved into events rather than copied.
Json* member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}


std::string plan_entry_line(const Json& entry) {
  const std::string status = text_or_empty(entry, "status");
  const char* mark = status == "in_progress" ? "\xE2\x96\xB8" : status == "completed" ? "\xE2\x9C\x93" : "\xE2\x97\x8B";
  return std::string(mark) + " " + text_or_empty(entry, "content");
}

std::vector<std::string> plan_text(const Json& entries) {
  std::vector<std::string> lines;
  if (!entries.is_array()) return lines;
  for (const auto& entry : entries) lines.push_back(plan_entry_line(entry));
  return lines;
}

struct ProgressStep {
  const char* code;
  std::string message;
  std::string server;
};

// Tools of an MCP server are titled "mcp__<server>__<tool>"; anything else is
// told by the kind of the call.
ProgressStep progress_step(const Json& update) {
  const std::string title = text_or_empty(update, "title");
  static constexpr std::string_view kMcpPrefix = "mcp__";
  if (title.size() >= kMcpPrefix.size() && title.compare(0, kMcpPrefix.size(), kMcpPrefix) == 0) {
    std::string_view rest = std::string_view(title).substr(kMcpPrefix.size());
    size_t sep = rest.find("__");
    if (sep != std::string_view::npos) {
      std::string server(rest.substr(0, sep));
      return {event_code::kStepTool, "Working in " + server, server};
    }
  }
  const std::string kind = text_or_empty(update, "kind");
  if (kind == "read" || kind == "search") return {event_code::kStepRead, "Reading files", ""};
  if (kind == "edit" || kind == "delete" || kind == "move") return {event_code::kStepWrite, "Writing files", ""};
  if (kind == "execute") return {event_code::kStepCompute, "Running computations", ""};
  return {event_code::kStepWork, "Working", ""};
}

void on_plan(EventTranslator& t, Json& update) {
  settle(t);
  Json* given = member(update, "entries");
  Json entries = given ? std::move(*given) : Json::array();
  std::string message;
  if (entries.is_array()) {
    auto lines = plan_text(entries);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) message += '\n';
      message += lines[i];
    }
  }
  if (auto* progress = std::get_if<ProgressMode>(&t.mode)) progress->last_progress_key.reset();
  push_event(t, JobEvent{event_kind::kPlan, std::move(message), Json{{"entries", std::move(entries)}}});
}

void on_tool_call_progress(EventTranslator& t, ProgressMode& progress, const Json& update) {
  // Reply text before a tool call is thinking aloud; only the text after the
  // turn's last call is shown.
  progress.turn_text = KeptReply();
  ProgressStep step = progress_step(update);
  std::string key = std::string(step.code) + ":" + step.server;
  if (progress.last_progress_key == key) return;
  progress.last_progress_key = std::move(key);
  Json data = step.server.empty() ? Json::object() : Json{{"tool", step.server}};
  push_event(t, job_event_with_code(event_kind::kProgress, step.code, std::move(step.message), std::move(data)));
}

// Keeps a reply chunk, after a line break where a tool call (`apart`) or
// another message came since the reply text before it: agents end a message
// without one. Another message is one whose messageId differs from the last
// chunk's, where having none counts as an id of its own: an agent that names
// its replies sends its own notices (a warning) without one, between or
// before them. Chunks of an agent that names none stay one text.
// Returns whether the chunk is kept apart.
bool keep_reply_part(EventTranslator& t, KeptReply& kept, bool apart, std::string_view text,
                     std::optional<std::string_view> message_id) {
  std::optional<std::size_t> id;
  if (message_id) id = std::hash<std::string_view>{}(*message_id);
  apart = apart || id != t.last_message_id;
  t.last_message_id = id;
  if (apart && !kept.text.empty()) keep_reply_text(t.hiding, kept, "\n");
  keep_reply_text(t.hiding, kept, text);
  return apart;
}

// `owned`, when given, holds `text` and may give up its storage: a chunk
// that starts the pending text becomes it without a copy.
void on_chunk_text(EventTranslator& t, std::string_view text, const char* stream_kind, std::string* owned = nullptr,
                   std::optional<std::string_view> message_id = std::nullopt) {
  const bool is_message = std::string_view(stream_kind) == event_kind::kAgentMessage;
  if (auto* progress = std::get_if<ProgressMode>(&t.mode)) {
    if (is_message) keep_reply_part(t, progress->turn_text, false, text, message_id);
    return;
  }
  FullMode& full = *std::get_if<FullMode>(&t.mode);
  const bool apart =
      is_message && keep_reply_part(t, full.transcript, std::exchange(full.reply_break, false), text, message_id);
  release_all_held(t, full);
  if (full.pending && full.pending->kind != stream_kind) flush_pending(t, full);
  if (!full.pending) full.pending = FullMode::PendingText{stream_kind, std::move(full.spare_text), 0, {}};
  FullMode::PendingText& pending = *full.pending;
  // Another message in the same event begins on a line of its own, as in
  // the summary.
  const bool line_first = apart && (!pending.text.empty() || pending.hiding.holds_back());
  const size_t before = pending.text.size();
  if (line_first) pending.hiding.append(t.hiding, "\n", pending.text);
  // Most chunks name no path: such a chunk is kept as it came, without a
  // copy where it can be.
  if (!pending.hiding.passes_as_is(t.hiding, text)) {
    pending.hiding.append(t.hiding, text, pending.text);
  } else if (owned && pending.text.empty() && owned->size() > pending.text.capacity()) {
    pending.text = std::move(*owned);
  } else {
    pending.text += text;
  }
  pending.chars += count_chars(std::string_view(pending.text).substr(before));
  if (pending.chars >= kStreamTextLimit) flush_pending(t, full, true);
}

void on_chunk(EventTranslator& t, const Json& update, const char* stream_kind) {
  std::string made;
  const std::string* message_id = update_string(update, "messageId");
  if (auto text = content_block_text(json_get(update, "content"), made))
    on_chunk_text(t, *text, stream_kind, nullptr,
                  message_id ? std::optional<std::string_view>(*message_id) : std::nullopt);
}

void on_session_update(EventTranslator& t, Json& update) {
  const std::string* kind = update_string(update, "sessionUpdate");
  if (!kind) return;
  if (*kind == "plan") {
    on_plan(t, update);
  } else if (*kind == "tool_call") {
    if (auto* full = std::get_if<FullMode>(&t.mode)) {
      translate_tool_call(t, *full, update);
    } else {
      on_tool_call_progress(t, *std::get_if<ProgressMode>(&t.mode), update);
    }
  } else if (*kind == "tool_call_update") {
    // Progress mode shows a step per call, and nothing of its results.
    if (auto* full = std::get_if<FullMode>(&t.mode)) translate_tool_call_update(t, *full, update);
  } else if (*kind == "agent_message_chunk") {
    on_chunk(t, update, event_kind::kAgentMessage);
  } else if (*kind == "agent_thought_chunk") {
    on_chunk(t, update, event_kind::kAgentThought);
  }
}

// A permission that names its call follows that call's event: a call held
// goes out with it, and one not sent yet is waited for (hold_permission).
// One that names no call we hold comes after everything held.
void on_permission(EventTranslator& t, const notice::Permission& p) {
  auto* full = std::get_if<FullMode>(&t.mode);
  if (!full) return;
  JobEvent event = permission_event(p.outcome, p.tool);
  // What the agent streamed before it asked comes before the permission,
  // also when the permission waits for its call.
  flush_pending(t, *full);
  if (p.tool_call_id) {
    auto held = find_held_call(full->held_calls, *p.tool_call_id);
    if (held != full->held_calls.end()) {
      release_held_call(t, *full, held);
      push_event(t, std::move(event));
      return;
    }
    if (hold_permission(*full, *p.tool_call_id, event)) return;
  }
  settle(t, *full);
  push_event(t, std::move(event));
}

}  // namespace

void push_event(EventTranslator& t, JobEvent event) {
  if (!nothing_to_hide(t.hiding)) {
    if (event.message) event.message = redact_paths(t.hiding, std::move(*event.message));
    if (!event.data.empty()) redact_json(t.hiding, event.data);
  }
  t.events.push_back(std::move(event));
}

EventTranslator new_event_translator(bool progress_mode, std::vector<std::string> roots) {
  EventTranslator t;
  if (progress_mode) t.mode.emplace<ProgressMode>();
  t.hiding = new_path_hiding(std::move(roots));
  return t;
}

void set_home_to_hide(EventTranslator& t, const std::optional<std::string>& home) { set_home_to_hide(t.hiding, home); }

void translate_update(EventTranslator& t, AgentNotice notice) {
  if (auto* chunk = std::get_if<notice::TextChunk>(&notice)) {
    on_chunk_text(t, chunk->text, chunk->thought ? event_kind::kAgentThought : event_kind::kAgentMessage,
                  &chunk->text);
  } else if (auto* update = std::get_if<notice::SessionUpdate>(&notice)) {
    on_session_update(t, update->update);
    release_json(update->update);
  } else if (auto* permission = std::get_if<notice::Permission>(&notice)) {
    on_permission(t, *permission);
  } else if (auto* extension = std::get_if<notice::Extension>(&notice)) {
    // Extension notices carry nothing for the job's owner.
    release_json(extension->params);
  }
}

void flush_pending_text(EventTranslator& t) {
  if (auto* full = std::get_if<FullMode>(&t.mode)) flush_pending(t, *full);
}

void flush_on_tick(EventTranslator& t) {
  auto* full = std::get_if<FullMode>(&t.mode);
  if (!full) return;
  flush_pending(t, *full, true);
  release_held_calls_upto(t, *full, tick_held_calls(full->held_calls));
  release_held_permissions_upto(t, *full, tick_held_permissions(full->held_permissions));
}

void flush_held(EventTranslator& t) { settle(t); }

void flush_and_push(EventTranslator& t, JobEvent event) {
  settle(t);
  push_event(t, std::move(event));
}

// The turn's reply is kept only as far as the summary needs (keep_reply_text),
// so its event shows it as the summary does: trimmed, paths hidden, cut to
// kSummaryLimit characters; a reply within the limit is shown whole.
void flush_turn_message(EventTranslator& t) {
  auto* progress = std::get_if<ProgressMode>(&t.mode);
  if (!progress) return;
  std::string text = repaired_trimmed(std::move(std::exchange(progress->turn_text, KeptReply()).text));
  if (text.empty()) return;
  progress->last_progress_key.reset();
  // Its paths are hidden here, before the cut, as the summary's are.
  t.events.push_back(job_event(event_kind::kAgentMessage, cut_as_summary(t.hiding, text)));
  progress->last_agent_message = std::move(text);
}

std::optional<std::string> final_agent_text(const EventTranslator& t) {
  static const std::string kNone;
  const auto* progress = std::get_if<ProgressMode>(&t.mode);
  const std::string& source =
      progress ? (progress->last_agent_message ? *progress->last_agent_message : kNone)
               : std::get_if<FullMode>(&t.mode)->transcript.text;
  return summary_text(t.hiding, source);
}

std::optional<std::string> failed_turn_text(const EventTranslator& t, const TurnNotes& turn) {
  std::optional<std::string> said = turn.failure_text();
  if (!said) return std::nullopt;
  return hide_then_cut(t.hiding, *said, kFailedTurnTextLimit, turn.failure_cut_short());
}

std::vector<JobEvent> take_events(EventTranslator& t) {
  std::vector<JobEvent> taken;
  taken.swap(t.events);
  t.waited_calls.clear();
  return taken;
}

}  // namespace korvane

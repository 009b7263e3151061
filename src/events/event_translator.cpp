#include "events/event_translator.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "events/printed_output.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

const std::string* string_at(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  return v ? v->get_ptr<const std::string*>() : nullptr;
}

std::string_view view_or_empty(const Json& object, std::string_view key) {
  const std::string* s = string_at(object, key);
  return s ? std::string_view(*s) : std::string_view();
}

std::string text_or_empty(const Json& object, const char* key) { return std::string(view_or_empty(object, key)); }

// The text trimmed and repaired, in its own storage when it is valid.
std::string repaired_trimmed(std::string text) {
  const std::string_view trimmed = trim_white_space(text);
  if (!is_valid_utf8(trimmed)) return utf8_lossy(trimmed);
  const size_t begin = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - text.data());
  text.resize(begin + trimmed.size());
  text.erase(0, begin);
  return text;
}

// Hides paths in the event and records it.
void push_event(EventTranslator& t, JobEvent event) {
  if (!nothing_to_hide(t.hiding)) {
    if (event.message) event.message = redact_paths(t.hiding, std::move(*event.message));
    if (!event.data.empty()) redact_json(t.hiding, event.data);
  }
  t.events.push_back(std::move(event));
}

void flush_pending(EventTranslator& t, FullMode& full) {
  if (!full.pending) return;
  FullMode::PendingText taken = std::move(*full.pending);
  full.pending.reset();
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
  if (text.empty()) return;
  push_event(t, job_event(std::move(taken.kind), std::move(text)));
}

// Records the held calls before `upto` (all of them when it is end()), in
// their order.
void release_calls(EventTranslator& t, FullMode& full, HeldCalls::iterator upto) {
  // Recording an event leaves the held calls as they are.
  for (auto it = full.held_calls.begin(); it != upto; ++it)
    push_event(t, JobEvent{event_kind::kToolCall, std::move(it->title), std::move(it->data)});
  full.held_calls.erase(full.held_calls.begin(), upto);
}

// Records one held call alone: the calls held beside it keep waiting.
void release_call(EventTranslator& t, FullMode& full, HeldCalls::iterator call) {
  push_event(t, JobEvent{event_kind::kToolCall, std::move(call->title), std::move(call->data)});
  full.held_calls.erase(call);
}

// Everything held back goes out before any other event, in order.
void settle(EventTranslator& t, FullMode& full) {
  release_calls(t, full, full.held_calls.end());
  flush_pending(t, full);
}

void settle(EventTranslator& t) {
  if (auto* full = std::get_if<FullMode>(&t.mode)) settle(t, *full);
}

// The block's text; a view into the block, or into `made` for the texts
// made here.
std::optional<std::string_view> content_block_text(const Json* block, std::string& made) {
  if (!block) return std::nullopt;
  const std::string_view type = view_or_empty(*block, "type");
  if (type == "text") {
    if (const std::string* text = string_at(*block, "text")) return *text;
  } else if (type == "resource_link") {
    if (const std::string* uri = string_at(*block, "uri")) {
      made = "[" + *uri + "]";
      return made;
    }
  }
  return std::nullopt;
}

// Enough bytes of a text to cut it to kToolTextLimit characters: no unit
// the decoder reads is longer than four bytes.
constexpr size_t kToolTextBytes = 4 * (kToolTextLimit + 1);

// The text of a content list: its diff and content items, one a line; none
// when no item gives a text. Only as much is kept as a result shows.
std::optional<std::string> content_text(const Json& content) {
  std::string out;
  bool any = false;
  auto add = [&](std::string_view a, std::string_view b = {}) {
    if (any && out.size() < kToolTextBytes) out += '\n';
    any = true;
    for (std::string_view part : {a, b}) out.append(part.substr(0, kToolTextBytes - std::min(out.size(), kToolTextBytes)));
  };
  for (const auto& item : content) {
    const std::string_view type = view_or_empty(item, "type");
    if (type == "diff") {
      add("diff: ", view_or_empty(item, "path"));
    } else if (type == "content") {
      std::string made;
      if (auto text = content_block_text(json_get(item, "content"), made)) add(*text);
    }
  }
  if (!any) return std::nullopt;
  return out;
}


// truncate_chars, without a copy when the text is short enough in bytes.
std::string cut_text(std::string text, size_t n) {
  if (text.size() <= n) return text;
  return truncate_chars(text, n);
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

// A JSON value's text for a tool input: strings are cut as they are; other
// values stay JSON while their compact text fits, and become cut text otherwise.
// Appends the start of to_json_text(value): all of it, or more than `bytes`
// of it.
void append_json_text_start(std::string& out, const Json& value, size_t bytes) {
  if (out.size() > bytes) return;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    size_t n = std::min(text.size(), bytes + 1 - out.size());
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;  // a character whole
    append_json_string(out, std::string_view(text).substr(0, n));
    return;
  }
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!std::exchange(first, false)) out.push_back(',');
      append_json_string(out, key);
      out.push_back(':');
      append_json_text_start(out, item, bytes);
      if (out.size() > bytes) return;
    }
    out.push_back('}');
    return;
  }
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& item : value) {
      if (!std::exchange(first, false)) out.push_back(',');
      append_json_text_start(out, item, bytes);
      if (out.size() > bytes) return;
    }
    out.push_back(']');
    return;
  }
  out += to_json_text(value);
}

Json tool_input(Json& raw) {
  if (raw.is_string()) {
    return cut_text(std::move(raw.get_ref<std::string&>()), kToolTextLimit);
  }
  // Most inputs are far shorter than the limit, which a bound shows without
  // writing them out.
  if (json_text_chars_at_most(raw, kToolTextLimit)) return std::move(raw);
  // Past this many bytes a text surely has more characters than the limit:
  // a long input is written no further.
  constexpr size_t kLongerBytes = 4 * (kToolTextLimit + 1);
  std::string compact;
  append_json_text_start(compact, raw, kLongerBytes);
  if (compact.size() <= kLongerBytes && count_chars(compact) <= kToolTextLimit) return std::move(raw);
  return truncate_chars(compact, kToolTextLimit);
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

bool call_has_begun(std::string_view status) {
  return status == "in_progress" || status == "completed" || status == "failed";
}
bool call_has_ended(std::string_view status) { return status == "completed" || status == "failed"; }

// The members of a tool call or its update that the translator reads,
// found in one pass over the object: updates come by the thousand, and most
// carry few of them.
struct CallUpdate {
  std::string id;      // the text of toolCallId or empty
  std::string status;  // the text of status or empty
  std::optional<std::string> title;  // taken, not copied: a title may be as long as a line
  Json* kind = nullptr;
  Json* status_value = nullptr;
  Json* locations = nullptr;
  Json* raw_input = nullptr;
  const Json* content = nullptr;  // an array
  const Json* raw_output = nullptr;
  const Json* meta = nullptr;
};

CallUpdate read_call_update(Json& update) {
  CallUpdate u;
  if (!update.is_object()) return u;
  for (auto it = update.begin(); it != update.end(); ++it) {
    const std::string_view key = it.key();
    Json& v = it.value();
    // By length first: few keys share one.
    switch (key.size()) {
      case 4:
        if (key == "kind") u.kind = &v;
        break;
      case 5:
        if (key == "title" && v.is_string()) {
          u.title = std::move(v.get_ref<std::string&>());
        } else if (key == "_meta") {
          u.meta = &v;
        }
        break;
      case 6:
        if (key == "status") {
          u.status_value = &v;
          if (v.is_string()) u.status = v.get_ref<const std::string&>();
        }
        break;
      case 7:
        if (key == "content" && v.is_array()) u.content = &v;
        break;
      case 8:
        if (key == "rawInput") u.raw_input = &v;
        break;
      case 9:
        if (key == "locations") {
          u.locations = &v;
        } else if (key == "rawOutput") {
          u.raw_output = &v;
        }
        break;
      case 10:
        if (key == "toolCallId" && v.is_string()) u.id = v.get_ref<const std::string&>();
        break;
    }
  }
  return u;
}

// A member found that is there and not null becomes the data's `to`.
void move_field(Json* v, Json& data, const char* to) {
  if (v && !v->is_null()) data[to] = std::move(*v);
}

// A result that names no title of its own repeats its call's latest, cut
// like every other text of a result: a title is remembered no further, so a
// job's long titles cost no more than that.
void remember_title(FullMode& full, const std::string& id, std::string_view title) {
  if (title.size() <= kToolTextLimit) {
    full.tool_titles.set(id, title);
  } else {
    full.tool_titles.set(id, truncate_chars(title, kToolTextLimit));
  }
}

// The latest content of a call that has not ended, for its result; an
// update's content replaces what came before. Kept for the most recent
// calls only.
void remember_content(FullMode& full, const std::string& id, const Json& content) {
  std::optional<std::string> text = content_text(content);
  if (text) *text = cut_text(std::move(*text), kToolTextLimit);
  keep_call_output(full.call_outputs, id, std::move(text));
}

// What an update says of a held call, over what was known: each field it
// carries replaces the one before, but for an end, which its result shows.
// Its title, taken out before, is the caller's.
void fold_into(HeldCall& call, CallUpdate& u, bool ended) {
  move_field(u.kind, call.data, "tool_kind");
  if (!ended) move_field(u.status_value, call.data, "status");
  move_field(u.locations, call.data, "locations");
  if (u.raw_input) call.data["input"] = tool_input(*u.raw_input);
}

// A call's event shows its title whole, so a call is held only while its
// title is within the limit of the texts kept for results: what the
// translator holds stays bounded whatever titles an agent sends.
bool too_long_to_hold(const HeldCall& call) { return call.title.size() > kToolTextLimit; }

void on_tool_call_full(EventTranslator& t, FullMode& full, Json& update) {
  flush_pending(t, full);
  full.reply_break = true;
  CallUpdate u = read_call_update(update);
  const std::string& id = u.id;
  const bool begun = call_has_begun(u.status);
  std::optional<std::string>& title = u.title;
  auto held = find_held_call(full.held_calls, id);
  if (held == full.held_calls.end()) {
    if (full.held_calls.size() == kHeldCallLimit) release_call(t, full, full.held_calls.begin());
    HeldCall call{id, title ? std::move(*title) : std::string(), Json::object(), 0};
    call.data["tool_call_id"] = id;
    full.held_calls.push_back(std::move(call));
    held = full.held_calls.end() - 1;
  } else if (title) {
    held->title = std::move(*title);
  }
  fold_into(*held, u, false);
  remember_title(full, id, held->title);
  if (u.content) remember_content(full, id, *u.content);
  // A call sent as already ended has no result to wait for.
  if (call_has_ended(u.status)) {
    end_call(full.open_calls, id);
  } else {
    open_call(full.open_calls, id);
  }
  if (begun || too_long_to_hold(*held)) release_call(t, full, held);
}

void on_tool_call_update(EventTranslator& t, FullMode& full, Json& update) {
  CallUpdate u = read_call_update(update);
  const std::string& status = u.status;
  std::string& id = u.id;
  const bool ended = call_has_ended(status);
  std::optional<std::string>& title = u.title;
  auto held = find_held_call(full.held_calls, id);
  if (held != full.held_calls.end()) {
    fold_into(*held, u, ended);
    if (title) {
      remember_title(full, id, *title);
      // A call that ends before its event went out shows the title it ends with.
      held->title = ended ? *title : std::move(*title);
    }
    if (ended || call_has_begun(status) || too_long_to_hold(*held)) {
      release_call(t, full, held);
    }
  } else if (title) {
    remember_title(full, id, *title);
  }
  if (u.meta) keep_printed_output(full.printed_outputs, id, *u.meta, kToolTextBytes);
  const Json* content = u.content;
  if (!ended) {
    if (content) remember_content(full, id, *content);
    return;
  }
  // The result follows its own call's event; the calls held beside it wait on.
  flush_pending(t, full);
  end_call(full.open_calls, id);
  std::string message;
  if (title) {
    message = std::move(*title);
  } else if (auto remembered = full.tool_titles.find(id)) {
    message = *remembered;
  }
  // The result shows the content this update brings, else the latest its
  // call's earlier updates brought, else what the command printed, else the
  // raw output (with Codex, an exit code alone).
  std::optional<std::string> output;
  if (content) output = content_text(*content);
  std::optional<std::string> earlier = take_call_output(full.call_outputs, id);
  if (!content) output = std::move(earlier);
  std::optional<std::string> printed = take_call_output(full.printed_outputs, id);
  if (!output) output = std::move(printed);
  if (!output && u.raw_output && !u.raw_output->is_null())
    output = u.raw_output->is_string() ? u.raw_output->get<std::string>() : to_json_text(*u.raw_output);
  Json data = Json::object();
  data["tool_call_id"] = std::move(id);
  data["status"] = status;
  if (output) data["output"] = cut_text(std::move(*output), kToolTextLimit);
  push_event(t, JobEvent{event_kind::kToolResult, std::move(message), std::move(data)});
}

// Keeps a reply chunk, after a line break where a tool call (`apart`) or
// another message came since the reply text before it: agents end a message
// without one. Another message is one whose messageId differs from the last
// chunk's, where having none counts as an id of its own: an agent that names
// its replies sends its own notices (a warning) without one, between or
// before them. Chunks of an agent that names none stay one text.
void keep_reply_part(EventTranslator& t, KeptReply& kept, bool apart, std::string_view text,
                     std::optional<std::string_view> message_id) {
  std::optional<std::size_t> id;
  if (message_id) id = std::hash<std::string_view>{}(*message_id);
  apart = apart || id != t.last_message_id;
  t.last_message_id = id;
  if (apart && !kept.text.empty()) keep_reply_text(t.hiding, kept, "\n");
  keep_reply_text(t.hiding, kept, text);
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
  if (is_message) keep_reply_part(t, full.transcript, std::exchange(full.reply_break, false), text, message_id);
  if (!full.held_calls.empty()) release_calls(t, full, full.held_calls.end());
  if (full.pending && full.pending->kind != stream_kind) flush_pending(t, full);
  if (!full.pending) full.pending = FullMode::PendingText{stream_kind, std::move(full.spare_text), 0};
  const size_t chars = count_chars(text);
  if (owned && full.pending->text.empty() && owned->size() > full.pending->text.capacity()) {
    full.pending->text = std::move(*owned);
  } else {
    full.pending->text += text;
  }
  full.pending->chars += chars;
  if (full.pending->chars >= kStreamTextLimit) flush_pending(t, full);
}

void on_chunk(EventTranslator& t, const Json& update, const char* stream_kind) {
  std::string made;
  const std::string* message_id = string_at(update, "messageId");
  if (auto text = content_block_text(json_get(update, "content"), made))
    on_chunk_text(t, *text, stream_kind, nullptr,
                  message_id ? std::optional<std::string_view>(*message_id) : std::nullopt);
}

void on_session_update(EventTranslator& t, Json& update) {
  const std::string* kind = string_at(update, "sessionUpdate");
  if (!kind) return;
  if (*kind == "plan") {
    on_plan(t, update);
  } else if (*kind == "tool_call") {
    if (auto* full = std::get_if<FullMode>(&t.mode)) {
      on_tool_call_full(t, *full, update);
    } else {
      on_tool_call_progress(t, *std::get_if<ProgressMode>(&t.mode), update);
    }
  } else if (*kind == "tool_call_update") {
    // Progress mode shows a step per call, and nothing of its results.
    if (auto* full = std::get_if<FullMode>(&t.mode)) on_tool_call_update(t, *full, update);
  } else if (*kind == "agent_message_chunk") {
    on_chunk(t, update, event_kind::kAgentMessage);
  } else if (*kind == "agent_thought_chunk") {
    on_chunk(t, update, event_kind::kAgentThought);
  }
}

// A permission that names its call follows that call's event; one that
// names no call we hold comes after everything held.
void on_permission(EventTranslator& t, const notice::Permission& p) {
  auto* full = std::get_if<FullMode>(&t.mode);
  if (!full) return;
  auto held = p.tool_call_id ? find_held_call(full->held_calls, *p.tool_call_id) : full->held_calls.end();
  if (held != full->held_calls.end()) {
    flush_pending(t, *full);
    release_call(t, *full, held);
  } else {
    settle(t, *full);
  }
  push_event(t, permission_event(p.outcome, p.tool));
}

}  // namespace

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
  flush_pending(t, *full);
  release_calls(t, *full, tick_held_calls(full->held_calls));
}

void flush_held(EventTranslator& t) { settle(t); }

bool has_held_calls(const EventTranslator& t) {
  const auto* full = std::get_if<FullMode>(&t.mode);
  return full && !full->held_calls.empty();
}

void release_held_calls(EventTranslator& t) {
  if (auto* full = std::get_if<FullMode>(&t.mode)) release_calls(t, *full, full->held_calls.end());
}

void release_overdue_calls(EventTranslator& t) {
  auto* full = std::get_if<FullMode>(&t.mode);
  if (!full) return;
  // Calls are held in arrival order, so those that saw a tick come first.
  auto upto = std::find_if(full->held_calls.begin(), full->held_calls.end(),
                           [](const HeldCall& call) { return call.ticks == 0; });
  release_calls(t, *full, upto);
}

void close_open_calls(EventTranslator& t, std::string_view why) {
  auto* full = std::get_if<FullMode>(&t.mode);
  if (!full) return;
  settle(t, *full);
  for (std::string& id : std::exchange(full->open_calls, OpenCalls())) {
    std::optional<std::string_view> title = full->tool_titles.find(id);
    take_call_output(full->call_outputs, id);
    take_call_output(full->printed_outputs, id);
    Json data = Json::object();
    data["tool_call_id"] = std::move(id);
    data["status"] = "failed";
    data["output"] = std::string(why);
    push_event(t, JobEvent{event_kind::kToolResult, std::string(title.value_or("")), std::move(data)});
  }
}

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

std::vector<JobEvent> take_events(EventTranslator& t) {
  std::vector<JobEvent> taken;
  taken.swap(t.events);
  return taken;
}

}  // namespace korvane

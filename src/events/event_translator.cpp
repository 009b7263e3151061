#include "events/event_translator.hpp"

#include <algorithm>

#include "util/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

// Plain, case-sensitive, left-to-right replacement without overlaps.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string text_or_empty(const Json& object, const char* key) { return json_string(object, key).value_or(""); }

std::string redact_paths(const EventTranslator& t, std::string text) {
  for (const auto& root : t.roots) {
    replace_all(text, root + "/", "");
    replace_all(text, root, ".");
  }
  if (t.home) replace_all(text, *t.home, "~");
  return text;
}

// Hides paths in every string and every object key of the value. Recurses
// once per level, which the agent's reader bounds (kJsonNestingLimit).
Json redact_json(const EventTranslator& t, const Json& value) {
  if (value.is_string()) return redact_paths(t, value.get<std::string>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(redact_json(t, item));
    return out;
  }
  if (value.is_object()) {
    // An agent may use a path as a key (a tool's input keyed by file). Hiding
    // can make two keys equal; a key the hiding left unchanged keeps its
    // value, otherwise the first key in order does.
    Json out = Json::object();
    std::vector<std::pair<std::string, const Json*>> changed;
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string key = redact_paths(t, it.key());
      if (key == it.key()) {
        out[key] = redact_json(t, it.value());
      } else {
        changed.emplace_back(std::move(key), &it.value());
      }
    }
    for (auto& [key, item] : changed) {
      if (!out.contains(key)) out[key] = redact_json(t, *item);
    }
    return out;
  }
  return value;
}

// Hides paths in the event and records it.
void push_event(EventTranslator& t, JobEvent event) {
  if (event.message) event.message = redact_paths(t, std::move(*event.message));
  event.data = redact_json(t, event.data);
  t.events.push_back(std::move(event));
}

std::optional<std::string> content_block_text(const Json* block) {
  if (!block) return std::nullopt;
  const std::string type = text_or_empty(*block, "type");
  if (type == "text") return json_string(*block, "text");
  if (type == "resource_link") {
    if (auto uri = json_string(*block, "uri")) return "[" + *uri + "]";
  }
  return std::nullopt;
}

std::optional<std::string> tool_output_text(const Json& update) {
  std::vector<std::string> parts;
  if (const Json* content = json_get(update, "content"); content && content->is_array()) {
    for (const auto& item : *content) {
      const std::string type = text_or_empty(item, "type");
      if (type == "diff") {
        parts.push_back("diff: " + text_or_empty(item, "path"));
      } else if (type == "content") {
        if (auto text = content_block_text(json_get(item, "content"))) parts.push_back(std::move(*text));
      }
    }
  }
  if (parts.empty()) {
    const Json* raw = json_get(update, "rawOutput");
    if (!raw || raw->is_null()) return std::nullopt;
    return raw->is_string() ? raw->get<std::string>() : to_json_text(*raw);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

void copy_update_field(const Json& update, Json& data, const char* from, const char* to) {
  if (const Json* v = json_get(update, from); v && !v->is_null()) data[to] = *v;
}

std::string tool_call_id_of(const Json& update) { return text_or_empty(update, "toolCallId"); }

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
Json tool_input(const Json& raw) {
  if (raw.is_string()) return truncate_chars(raw.get_ref<const std::string&>(), kToolTextLimit);
  std::string compact = to_json_text(raw);
  if (count_chars(compact) <= kToolTextLimit) return raw;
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

void on_plan(EventTranslator& t, const Json& update) {
  flush_pending_text(t);
  const Json* given = json_get(update, "entries");
  Json entries = given ? *given : Json::array();
  std::string message;
  if (entries.is_array()) {
    auto lines = plan_text(entries);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) message += '\n';
      message += lines[i];
    }
  }
  t.last_progress_key.reset();
  push_event(t, JobEvent{event_kind::kPlan, std::move(message), Json{{"entries", std::move(entries)}}});
}

void on_tool_call_progress(EventTranslator& t, const Json& update) {
  // Reply text before a tool call is thinking aloud; only the text after the
  // turn's last call is shown.
  t.turn_text.clear();
  ProgressStep step = progress_step(update);
  std::string key = std::string(step.code) + ":" + step.server;
  if (t.last_progress_key == key) return;
  t.last_progress_key = std::move(key);
  flush_pending_text(t);
  Json data = step.server.empty() ? Json::object() : Json{{"tool", step.server}};
  push_event(t, job_event_with_code(event_kind::kProgress, step.code, std::move(step.message), std::move(data)));
}

void on_tool_call_full(EventTranslator& t, const Json& update) {
  flush_pending_text(t);
  std::string id = tool_call_id_of(update);
  std::string title = text_or_empty(update, "title");
  t.tool_titles[id] = title;
  Json data = {{"tool_call_id", id}};
  copy_update_field(update, data, "kind", "tool_kind");
  copy_update_field(update, data, "status", "status");
  copy_update_field(update, data, "locations", "locations");
  if (const Json* raw = json_get(update, "rawInput")) data["input"] = tool_input(*raw);
  push_event(t, JobEvent{event_kind::kToolCall, std::move(title), std::move(data)});
}

void on_tool_call_update(EventTranslator& t, const Json& update) {
  if (t.progress_mode) return;
  const std::string status = text_or_empty(update, "status");
  if (status != "failed" && status != "completed") return;
  flush_pending_text(t);
  std::string id = tool_call_id_of(update);
  std::string message;
  if (auto title = json_string(update, "title")) {
    message = *title;
  } else if (auto it = t.tool_titles.find(id); it != t.tool_titles.end()) {
    message = it->second;
  }
  Json data = {{"tool_call_id", id}, {"status", status}};
  if (auto output = tool_output_text(update)) data["output"] = truncate_chars(*output, kToolTextLimit);
  push_event(t, JobEvent{event_kind::kToolResult, std::move(message), std::move(data)});
}

void on_chunk(EventTranslator& t, const Json& update, const char* stream_kind) {
  auto text = content_block_text(json_get(update, "content"));
  if (!text) return;
  const bool is_message = std::string_view(stream_kind) == event_kind::kAgentMessage;
  if (t.progress_mode) {
    if (is_message) t.turn_text += *text;
    return;
  }
  if (is_message) t.transcript += *text;
  if (t.pending && t.pending->kind != stream_kind) flush_pending_text(t);
  if (!t.pending) t.pending = EventTranslator::PendingText{stream_kind, "", 0};
  t.pending->text += *text;
  t.pending->chars += count_chars(*text);
  if (t.pending->chars >= kStreamTextLimit) flush_pending_text(t);
}

void on_session_update(EventTranslator& t, const Json& update) {
  const auto kind = json_string(update, "sessionUpdate");
  if (!kind) return;
  if (*kind == "plan") {
    on_plan(t, update);
  } else if (*kind == "tool_call") {
    t.progress_mode ? on_tool_call_progress(t, update) : on_tool_call_full(t, update);
  } else if (*kind == "tool_call_update") {
    on_tool_call_update(t, update);
  } else if (*kind == "agent_message_chunk") {
    on_chunk(t, update, event_kind::kAgentMessage);
  } else if (*kind == "agent_thought_chunk") {
    on_chunk(t, update, event_kind::kAgentThought);
  }
}

void on_permission(EventTranslator& t, const notice::Permission& p) {
  if (t.progress_mode) return;
  flush_pending_text(t);
  push_event(t, permission_event(p.outcome, p.tool));
}

}  // namespace

EventTranslator new_event_translator(bool progress_mode, std::vector<std::string> roots) {
  std::erase_if(roots, [](const std::string& r) { return r.size() <= 1; });
  std::stable_sort(roots.begin(), roots.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  EventTranslator t;
  t.progress_mode = progress_mode;
  t.roots = std::move(roots);
  return t;
}

void set_home_to_hide(EventTranslator& t, const std::optional<std::string>& home) {
  if (home && home->size() > 1 && is_valid_utf8(*home)) t.home = *home;
}

void translate_update(EventTranslator& t, AgentNotice notice) {
  if (auto* update = std::get_if<notice::SessionUpdate>(&notice)) {
    on_session_update(t, update->update);
  } else if (auto* permission = std::get_if<notice::Permission>(&notice)) {
    on_permission(t, *permission);
  }
  // Extension notices carry nothing for the job's owner.
}

void flush_pending_text(EventTranslator& t) {
  if (!t.pending) return;
  EventTranslator::PendingText taken = std::move(*t.pending);
  t.pending.reset();
  std::string text = utf8_lossy(trim_white_space(taken.text));
  if (text.empty()) return;
  t.last_progress_key.reset();
  push_event(t, job_event(std::move(taken.kind), std::move(text)));
}

void flush_and_push(EventTranslator& t, JobEvent event) {
  flush_pending_text(t);
  push_event(t, std::move(event));
}

void flush_turn_message(EventTranslator& t) {
  if (!t.progress_mode) return;
  std::string text = utf8_lossy(trim_white_space(t.turn_text));
  t.turn_text.clear();
  if (text.empty()) return;
  flush_pending_text(t);
  t.last_progress_key.reset();
  push_event(t, job_event(event_kind::kAgentMessage, text));
  t.last_agent_message = std::move(text);
}

std::optional<std::string> final_agent_text(const EventTranslator& t) {
  const std::string& source = t.progress_mode ? t.last_agent_message.value_or("") : t.transcript;
  std::string text = redact_paths(t, utf8_lossy(trim_white_space(source)));
  if (text.empty()) return std::nullopt;
  return truncate_chars(text, kSummaryLimit);
}

std::vector<JobEvent> take_events(EventTranslator& t) {
  std::vector<JobEvent> taken;
  taken.swap(t.events);
  return taken;
}

}  // namespace korvane

#include "events/event_translator.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

// Where `needle` first occurs in `text` from `pos` on. A path is looked for
// from its first "/", which prose seldom holds: string::find stops at every
// byte equal to a needle's first one ("t" of "tmp/…" in English text).
size_t find_text(std::string_view text, std::string_view needle, size_t pos = 0) {
  if (needle.empty() || needle[0] == '/') return text.find(needle, pos);
  const size_t slash = needle.find('/');
  if (slash == std::string_view::npos) return text.find(needle, pos);
  const std::string_view head = needle.substr(0, slash);
  for (size_t at = pos + slash; (at = text.find(needle.substr(slash), at)) != std::string_view::npos; ++at) {
    if (text.compare(at - slash, slash, head) == 0) return at - slash;
  }
  return std::string_view::npos;
}

// Plain, case-sensitive, left-to-right replacement of `from` + `then`
// without overlaps. The pattern comes in two pieces so that "root/" needs no
// text of its own: the first occurrence of `from` followed by `then` is the
// first occurrence of the whole.
void replace_all(std::string& text, std::string_view from, std::string_view then, std::string_view to) {
  if (from.empty() && then.empty()) return;
  const size_t whole = from.size() + then.size();
  std::string out;
  size_t pos = 0, copied = 0;
  for (size_t hit; (hit = find_text(text, from, pos)) != std::string::npos;) {
    if (text.compare(hit + from.size(), then.size(), then) != 0) {
      pos = hit + 1;
      continue;
    }
    out.append(text, copied, hit - copied);
    out += to;
    pos = copied = hit + whole;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// One step of path hiding: every occurrence of `from` + `then` becomes `to`.
struct HidingStep {
  std::string_view from;
  std::string_view then;
  std::string_view to;
};

// The steps of path hiding, in order: for each root its paths, then the root
// itself; then the home directory.
template <class Step>
void for_each_hiding_step(const EventTranslator& t, Step&& step) {
  for (const auto& root : t.roots) {
    step({root, "/", ""});
    step({root, "", "."});
  }
  if (t.home) step({*t.home, "", "~"});
}

bool nothing_to_hide(const EventTranslator& t) { return t.roots.empty() && !t.home; }

// Whether hiding changes the text. Every step shortens what it matches, and
// steps after the roots' can only match what was there before when no root
// matched.
bool shows_hidden_text(const EventTranslator& t, std::string_view text) {
  for (const auto& root : t.roots) {
    // Such a root stands with its twin written without the leading slash,
    // which is found wherever it is.
    if (root.size() > 2 && root[0] == '/') continue;
    if (find_text(text, root) != std::string_view::npos) return true;
  }
  return t.home && find_text(text, *t.home) != std::string_view::npos;
}

const std::string* string_at(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  return v ? v->get_ptr<const std::string*>() : nullptr;
}

std::string_view view_or_empty(const Json& object, std::string_view key) {
  const std::string* s = string_at(object, key);
  return s ? std::string_view(*s) : std::string_view();
}

std::string text_or_empty(const Json& object, const char* key) { return std::string(view_or_empty(object, key)); }

std::string redact_paths(const EventTranslator& t, std::string text) {
  if (nothing_to_hide(t) || !shows_hidden_text(t, text)) return text;
  for_each_hiding_step(t, [&](const HidingStep& s) { replace_all(text, s.from, s.then, s.to); });
  return text;
}

// Hides paths in every string and every object key of the value, in place.
// Recurses once per level, which the agent's reader bounds (kJsonNestingLimit).
void redact_json(const EventTranslator& t, Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (shows_hidden_text(t, text)) text = redact_paths(t, std::move(text));
    return;
  }
  if (value.is_array()) {
    for (auto& item : value) redact_json(t, item);
    return;
  }
  if (!value.is_object()) return;
  bool keys_change = false;
  for (auto it = value.begin(); it != value.end() && !keys_change; ++it) keys_change = shows_hidden_text(t, it.key());
  if (!keys_change) {
    for (auto& item : value) redact_json(t, item);
    return;
  }
  // An agent may use a path as a key (a tool's input keyed by file). Hiding
  // can make two keys equal; a key the hiding left unchanged keeps its
  // value, otherwise the first key in order does.
  Json out = Json::object();
  std::vector<std::pair<std::string, Json*>> changed;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string key = redact_paths(t, it.key());
    if (key == it.key()) {
      redact_json(t, it.value());
      out[key] = std::move(it.value());
    } else {
      changed.emplace_back(std::move(key), &it.value());
    }
  }
  for (auto& [key, item] : changed) {
    if (out.contains(key)) continue;
    redact_json(t, *item);
    out[key] = std::move(*item);
  }
  value = std::move(out);
}

void settle(EventTranslator& t);

// Hides paths in the event and records it.
void push_event(EventTranslator& t, JobEvent event) {
  if (!nothing_to_hide(t)) {
    if (event.message) event.message = redact_paths(t, std::move(*event.message));
    if (!event.data.empty()) redact_json(t, event.data);
  }
  t.events.push_back(std::move(event));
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
  t.last_progress_key.reset();
  push_event(t, JobEvent{event_kind::kPlan, std::move(message), Json{{"entries", std::move(entries)}}});
}

void on_tool_call_progress(EventTranslator& t, const Json& update) {
  // Reply text before a tool call is thinking aloud; only the text after the
  // turn's last call is shown.
  t.turn_text = KeptReply();
  ProgressStep step = progress_step(update);
  std::string key = std::string(step.code) + ":" + step.server;
  if (t.last_progress_key == key) return;
  t.last_progress_key = std::move(key);
  flush_pending_text(t);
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
        if (key == "title" && v.is_string()) u.title = std::move(v.get_ref<std::string&>());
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
void remember_title(EventTranslator& t, const std::string& id, std::string_view title) {
  if (title.size() <= kToolTextLimit) {
    t.tool_titles.set(id, title);
  } else {
    t.tool_titles.set(id, truncate_chars(title, kToolTextLimit));
  }
}

// The latest content of a call that has not ended, for its result; an
// update's content replaces what came before. Kept for the most recent
// calls only.
void remember_content(EventTranslator& t, const std::string& id, const Json& content) {
  std::optional<std::string> text = content_text(content);
  auto it = std::find_if(t.call_outputs.begin(), t.call_outputs.end(),
                         [&](const EventTranslator::CallOutput& o) { return o.id == id; });
  if (it != t.call_outputs.end()) t.call_outputs.erase(it);
  if (!text) return;
  if (t.call_outputs.size() == kKeptCallOutputs) t.call_outputs.erase(t.call_outputs.begin());
  t.call_outputs.push_back({id, cut_text(std::move(*text), kToolTextLimit)});
}

std::optional<std::string> take_content(EventTranslator& t, const std::string& id) {
  auto it = std::find_if(t.call_outputs.begin(), t.call_outputs.end(),
                         [&](const EventTranslator::CallOutput& o) { return o.id == id; });
  if (it == t.call_outputs.end()) return std::nullopt;
  std::string text = std::move(it->text);
  t.call_outputs.erase(it);
  return text;
}

// What an update says of a held call, over what was known: each field it
// carries replaces the one before, but for an end, which its result shows.
// Its title, taken out before, is the caller's.
void fold_into(EventTranslator::HeldCall& call, CallUpdate& u, bool ended) {
  move_field(u.kind, call.data, "tool_kind");
  if (!ended) move_field(u.status_value, call.data, "status");
  move_field(u.locations, call.data, "locations");
  if (u.raw_input) call.data["input"] = tool_input(*u.raw_input);
}

// A call's event shows its title whole, so a call is held only while its
// title is within the limit of the texts kept for results: what the
// translator holds stays bounded whatever titles an agent sends.
bool too_long_to_hold(const EventTranslator::HeldCall& call) { return call.title.size() > kToolTextLimit; }

// Records the held calls before `upto` (all of them when it is end()), in
// their order.
void release_calls(EventTranslator& t, std::vector<EventTranslator::HeldCall>::iterator upto) {
  // Recording an event leaves the held calls as they are.
  for (auto it = t.held_calls.begin(); it != upto; ++it)
    push_event(t, JobEvent{event_kind::kToolCall, std::move(it->title), std::move(it->data)});
  t.held_calls.erase(t.held_calls.begin(), upto);
}

// Everything held back goes out before any other event, in order.
void settle(EventTranslator& t) {
  release_calls(t, t.held_calls.end());
  flush_pending_text(t);
}

std::vector<EventTranslator::HeldCall>::iterator held_call(EventTranslator& t, const std::string& id) {
  return std::find_if(t.held_calls.begin(), t.held_calls.end(),
                      [&](const EventTranslator::HeldCall& c) { return c.id == id; });
}

void on_tool_call_full(EventTranslator& t, Json& update) {
  flush_pending_text(t);
  t.reply_break = true;
  CallUpdate u = read_call_update(update);
  const std::string& id = u.id;
  const bool begun = call_has_begun(u.status);
  std::optional<std::string>& title = u.title;
  auto held = held_call(t, id);
  if (held == t.held_calls.end()) {
    if (t.held_calls.size() == kHeldCallLimit) release_calls(t, t.held_calls.begin() + 1);
    EventTranslator::HeldCall call{id, title ? std::move(*title) : std::string(), Json::object(), 0};
    call.data["tool_call_id"] = id;
    t.held_calls.push_back(std::move(call));
    held = t.held_calls.end() - 1;
  } else if (title) {
    held->title = std::move(*title);
  }
  fold_into(*held, u, false);
  remember_title(t, id, held->title);
  if (u.content) remember_content(t, id, *u.content);
  if (begun || too_long_to_hold(*held)) release_calls(t, held + 1);
}

void on_tool_call_update(EventTranslator& t, Json& update) {
  if (t.progress_mode) return;
  CallUpdate u = read_call_update(update);
  const std::string& status = u.status;
  std::string& id = u.id;
  const bool ended = call_has_ended(status);
  std::optional<std::string>& title = u.title;
  auto held = held_call(t, id);
  if (held != t.held_calls.end()) {
    fold_into(*held, u, ended);
    if (title) {
      remember_title(t, id, *title);
      // A call that ends before its event went out shows the title it ends with.
      held->title = ended ? *title : std::move(*title);
    }
    if ((call_has_begun(status) && !ended) || too_long_to_hold(*held)) release_calls(t, held + 1);
  } else if (title) {
    remember_title(t, id, *title);
  }
  const Json* content = u.content;
  if (!ended) {
    if (content) remember_content(t, id, *content);
    return;
  }
  settle(t);
  std::string message;
  if (title) {
    message = std::move(*title);
  } else if (auto remembered = t.tool_titles.find(id)) {
    message = *remembered;
  }
  // The result shows the content this update brings, else the latest its
  // call's earlier updates brought, else the raw output.
  std::optional<std::string> output;
  if (content) output = content_text(*content);
  std::optional<std::string> earlier = take_content(t, id);
  if (!content) output = std::move(earlier);
  if (!output && u.raw_output && !u.raw_output->is_null())
    output = u.raw_output->is_string() ? u.raw_output->get<std::string>() : to_json_text(*u.raw_output);
  Json data = Json::object();
  data["tool_call_id"] = std::move(id);
  data["status"] = status;
  if (output) data["output"] = cut_text(std::move(*output), kToolTextLimit);
  push_event(t, JobEvent{event_kind::kToolResult, std::move(message), std::move(data)});
}

// The end of the longest start of `kept` whose units the decoder reads the
// same in every continuation. A unit is at most four bytes, and only its
// first byte may be other than a continuation byte (10xxxxxx). So such a
// byte always starts a unit, and the unit before it ends there whether that
// byte or the end of the text comes next. When none is among the last four
// bytes, any unit begun before them has ended by the last, which is a unit
// of its own: the text ends where a unit does.
size_t units_fixed_up_to(std::string_view kept) {
  for (size_t back = 1; back <= 4 && back <= kept.size(); ++back) {
    if ((static_cast<unsigned char>(kept[kept.size() - back]) & 0xC0) != 0x80) return kept.size() - back;
  }
  return kept.size();
}

// The summary is the trimmed, path-hidden reply cut to kSummaryLimit
// characters, so a long reply needs only its start. Whether the text kept
// so far already fixes the summary, whatever follows:
// - up to units_fixed_up_to the text reads the same in every continuation,
//   so its trimmed, repaired form is the start of the whole reply's;
// - a hiding step, replacing left to right, decides every match that starts
//   more than (pattern length - 1) bytes before the end of what it is given;
//   dropping that many bytes after each step leaves a start of the hidden
//   whole reply;
// - every unit the decoder reads in that start is one of the whole's, but
//   for its last, which may be cut short there: more than kSummaryLimit
//   characters fix the cut.
bool reply_fixes_summary(const EventTranslator& t, std::string_view kept) {
  const size_t fixed = units_fixed_up_to(kept);
  if (fixed == 0) return false;
  std::string text = utf8_lossy(trim_white_space(kept.substr(0, fixed)));
  for_each_hiding_step(t, [&](const HidingStep& s) {
    replace_all(text, s.from, s.then, s.to);
    text.resize(text.size() - std::min(text.size(), s.from.size() + s.then.size() - 1));
  });
  return count_chars(text) > kSummaryLimit;
}

// Keeps a reply chunk for the summary until the kept text fixes it. The
// check runs each time the text has doubled, so its cost stays linear; a
// long chunk is kept up to each check in turn, so what is kept never grows
// far past what fixes the summary.
void keep_reply_text(const EventTranslator& t, KeptReply& kept, std::string_view text) {
  while (!kept.settled && !text.empty()) {
    // Fewer bytes than that cannot hold enough characters.
    const size_t enough = std::max(kept.next_check, kSummaryLimit);
    const std::string_view piece = text.substr(0, enough + 1 - std::min(enough, kept.text.size()));
    kept.text += piece;
    text.remove_prefix(piece.size());
    if (kept.text.size() <= enough) return;
    if (reply_fixes_summary(t, kept.text)) {
      kept.settled = true;
      kept.text.shrink_to_fit();
    } else {
      kept.next_check = 2 * kept.text.size();
    }
  }
}

// Keeps a reply chunk, after a line break where a tool call or another
// message (by the agent's messageId) came since the reply text before it:
// agents end a message without one.
void keep_reply_part(EventTranslator& t, KeptReply& kept, std::string_view text,
                     std::optional<std::string_view> message_id) {
  bool apart = std::exchange(t.reply_break, false);
  if (message_id) {
    const std::size_t id = std::hash<std::string_view>{}(*message_id);
    apart = apart || (t.last_message_id && *t.last_message_id != id);
    t.last_message_id = id;
  }
  if (apart && !kept.text.empty()) keep_reply_text(t, kept, "\n");
  keep_reply_text(t, kept, text);
}

// `owned`, when given, holds `text` and may give up its storage: a chunk
// that starts the pending text becomes it without a copy.
void on_chunk_text(EventTranslator& t, std::string_view text, const char* stream_kind, std::string* owned = nullptr,
                   std::optional<std::string_view> message_id = std::nullopt) {
  const bool is_message = std::string_view(stream_kind) == event_kind::kAgentMessage;
  if (t.progress_mode) {
    if (is_message) keep_reply_part(t, t.turn_text, text, message_id);
    return;
  }
  if (is_message) keep_reply_part(t, t.transcript, text, message_id);
  if (!t.held_calls.empty()) release_calls(t, t.held_calls.end());
  if (t.pending && t.pending->kind != stream_kind) flush_pending_text(t);
  if (!t.pending) t.pending = EventTranslator::PendingText{stream_kind, std::move(t.spare_text), 0};
  const size_t chars = count_chars(text);
  if (owned && t.pending->text.empty() && owned->size() > t.pending->text.capacity()) {
    t.pending->text = std::move(*owned);
  } else {
    t.pending->text += text;
  }
  t.pending->chars += chars;
  if (t.pending->chars >= kStreamTextLimit) flush_pending_text(t);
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
  settle(t);
  push_event(t, permission_event(p.outcome, p.tool));
}

// The text trimmed and repaired, in its own storage when it is valid.
std::string repaired_trimmed(std::string text) {
  const std::string_view trimmed = trim_white_space(text);
  if (!is_valid_utf8(trimmed)) return utf8_lossy(trimmed);
  const size_t begin = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - text.data());
  text.resize(begin + trimmed.size());
  text.erase(0, begin);
  return text;
}

// Records are written as: the id's length, the title's length (each a
// base-128 number, 7 bits a byte, low bits first), the id, the title.
constexpr size_t kTitleBlockBytes = size_t{1} << 16;
constexpr size_t kMaxTitleBlocks = size_t{1} << 16;

void put_length(std::string& out, size_t n) {
  for (; n >= 0x80; n >>= 7) out += static_cast<char>(0x80 | (n & 0x7F));
  out += static_cast<char>(n);
}

size_t read_length(std::string_view block, size_t& at) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(block[at++]);
    n |= static_cast<size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return n;
  }
}

size_t length_size(size_t n) {
  size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

}  // namespace

ToolTitles::Entry ToolTitles::entry_at(std::uint32_t place) const {
  const std::string& block = blocks_[place >> 16];
  size_t at = place & 0xFFFF;
  const size_t id_size = read_length(block, at);
  const size_t title_size = read_length(block, at);
  const std::string_view bytes(block);
  return {bytes.substr(at, id_size), bytes.substr(at + id_size, title_size)};
}

std::uint32_t ToolTitles::append(std::string_view id, std::string_view title) {
  const size_t record = length_size(id.size()) + length_size(title.size()) + id.size() + title.size();
  if (blocks_.empty() || blocks_.back().size() + record > kTitleBlockBytes) {
    if (blocks_.size() == kMaxTitleBlocks) throw std::length_error("too many tool titles");
    blocks_.emplace_back().reserve(std::max(record, kTitleBlockBytes));
  }
  std::string& block = blocks_.back();
  const auto place = static_cast<std::uint32_t>(((blocks_.size() - 1) << 16) | block.size());
  put_length(block, id.size());
  put_length(block, title.size());
  block.append(id);
  block.append(title);
  return place;
}

size_t ToolTitles::slot_for(std::string_view id) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(id) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0 || entry_at(slots_[i] - 1).id == id) return i;
  }
}

void ToolTitles::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), 0);
  for (std::uint32_t slot : old) {
    if (slot != 0) slots_[slot_for(entry_at(slot - 1).id)] = slot;
  }
}

void ToolTitles::set(std::string_view id, std::string_view title) {
  // At most three quarters full, so probes stay short.
  if (4 * (count_ + 1) > 3 * slots_.size()) grow();
  const size_t i = slot_for(id);
  if (slots_[i] != 0) {
    if (entry_at(slots_[i] - 1).title == title) return;
  } else {
    ++count_;
  }
  slots_[i] = append(id, title) + 1;
}

std::optional<std::string_view> ToolTitles::find(std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t slot = slots_[slot_for(id)];
  if (slot == 0) return std::nullopt;
  return entry_at(slot - 1).title;
}

EventTranslator new_event_translator(bool progress_mode, std::vector<std::string> roots) {
  // Some agents name a path by where it lies below "/", without the leading
  // slash; such a path must not show the host's folders either.
  const size_t given = roots.size();
  for (size_t i = 0; i < given; ++i) {
    if (roots[i].size() > 1 && roots[i][0] == '/') roots.push_back(roots[i].substr(1));
  }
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
  if (!t.pending) return;
  EventTranslator::PendingText taken = std::move(*t.pending);
  t.pending.reset();
  // The event gets a copy of its size; the storage, grown to a flush's
  // size, serves the next pending text. Storage that one huge chunk grew is
  // not kept, and becomes the event's.
  const bool keep_storage = taken.text.capacity() <= 4 * kStreamTextLimit;
  std::string text = keep_storage ? repaired_trimmed(std::string(trim_white_space(taken.text)))
                                  : repaired_trimmed(std::move(taken.text));
  if (keep_storage) {
    t.spare_text = std::move(taken.text);
    t.spare_text.clear();
  }
  if (text.empty()) return;
  t.last_progress_key.reset();
  push_event(t, job_event(std::move(taken.kind), std::move(text)));
}

void flush_on_tick(EventTranslator& t) {
  flush_pending_text(t);
  auto upto = t.held_calls.begin();
  for (auto it = t.held_calls.begin(); it != t.held_calls.end(); ++it) {
    if (++it->ticks >= kHeldCallTicks) upto = it + 1;
  }
  release_calls(t, upto);
}

void flush_held(EventTranslator& t) { settle(t); }

void release_held_calls(EventTranslator& t) { release_calls(t, t.held_calls.end()); }

void flush_and_push(EventTranslator& t, JobEvent event) {
  settle(t);
  push_event(t, std::move(event));
}

// The turn's reply is kept only as far as the summary needs (keep_reply_text),
// so its event shows it as the summary does: trimmed, paths hidden, cut to
// kSummaryLimit characters; a reply within the limit is shown whole.
void flush_turn_message(EventTranslator& t) {
  if (!t.progress_mode) return;
  std::string text = repaired_trimmed(std::move(std::exchange(t.turn_text, KeptReply()).text));
  if (text.empty()) return;
  flush_pending_text(t);
  t.last_progress_key.reset();
  // Its paths are hidden here, before the cut, as the summary's are.
  t.events.push_back(job_event(event_kind::kAgentMessage, truncate_chars(redact_paths(t, text), kSummaryLimit)));
  t.last_agent_message = std::move(text);
}

std::optional<std::string> final_agent_text(const EventTranslator& t) {
  const std::string& source = t.progress_mode ? t.last_agent_message.value_or("") : t.transcript.text;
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

#include "events/tool_calls.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "events/printed_output.hpp"
#include "events/tool_texts.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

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
// job's long titles cost no more than that. A cut title has its paths hidden
// first, so the cut never splits one.
void remember_title(const EventTranslator& t, FullMode& full, const std::string& id, std::string_view title) {
  if (title.size() <= kToolTextLimit) {
    full.tool_titles.set(id, title);
  } else {
    full.tool_titles.set(id, hide_then_cut(t.hiding, title, kToolTextLimit));
  }
}

// The latest content of a call that has not ended, for its result; an
// update's content replaces what came before. Kept for the most recent
// calls only.
void remember_content(const EventTranslator& t, FullMode& full, const std::string& id, const Json& content) {
  keep_call_output(full.call_outputs, id, content_text(content, t.hiding));
}

// What an update says of a held call, over what was known: each field it
// carries replaces the one before, but for an end, which its result shows.
// Its title, taken out before, is the caller's.
void fold_into(const EventTranslator& t, HeldCall& call, CallUpdate& u, bool ended) {
  move_field(u.kind, call.data, "tool_kind");
  if (!ended) move_field(u.status_value, call.data, "status");
  move_field(u.locations, call.data, "locations");
  if (u.raw_input) call.data["input"] = tool_input(*u.raw_input, t.hiding);
}

// A call's event shows its title whole, so a call is held only while its
// title is within the limit of the texts kept for results: what the
// translator holds stays bounded whatever titles an agent sends.
bool too_long_to_hold(const HeldCall& call) { return call.title.size() > kToolTextLimit; }

// What became of a call, marked beside its title for the whole job.
constexpr std::uint8_t kCallShown = 1;  // its tool_call event was recorded
constexpr std::uint8_t kCallEnded = 2;  // its result was recorded

// The call's event, then the permissions asked for it before it came. Each
// that waited through a tick is noted as a call that did.
void record_held_call(EventTranslator& t, FullMode& full, HeldCall& call) {
  if (call.ticks > 0) t.waited_calls.push_back(t.events.size());
  full.tool_titles.add_marks(call.id, kCallShown);
  push_event(t, JobEvent{event_kind::kToolCall, std::move(call.title), std::move(call.data)});
  for (HeldPermission& p : call.asked) {
    if (call.ticks > 0 || p.ticks > 0) t.waited_calls.push_back(t.events.size());
    push_event(t, std::move(p.event));
  }
  call.asked.clear();
}

// Whether the call had its result. An update that names no call is never
// taken for one that ended.
bool call_had_result(const FullMode& full, std::string_view id) {
  return !id.empty() && (full.tool_titles.marks(id) & kCallEnded) != 0;
}

// The result of a call the update ends. It follows its own call's event;
// the calls held beside it wait on.
void record_result(EventTranslator& t, FullMode& full, CallUpdate& u) {
  std::string& id = u.id;
  flush_pending_text(t);
  end_call(full.open_calls, id);
  const std::string_view remembered = full.tool_titles.add_marks(id, kCallEnded);
  std::string message = u.title ? std::move(*u.title) : std::string(remembered);
  // The result shows the content this update brings, else the latest its
  // call's earlier updates brought, else what the command printed, else the
  // raw output (with Codex, an exit code alone).
  const Json* content = u.content;
  std::optional<OutputText> output;
  if (content) output = content_text(*content, t.hiding);
  std::optional<OutputText> earlier = take_call_output(full.call_outputs, id);
  if (!content) output = std::move(earlier);
  std::optional<OutputText> printed = take_call_output(full.printed_outputs, id);
  if (!output) output = std::move(printed);
  if (!output && u.raw_output && !u.raw_output->is_null()) {
    output.emplace();
    if (u.raw_output->is_string()) {
      output->append(t.hiding, u.raw_output->get_ref<const std::string&>());
    } else {
      output->append(t.hiding, to_json_text(*u.raw_output));
    }
  }
  Json data = Json::object();
  data["tool_call_id"] = std::move(id);
  data["status"] = u.status;
  if (output) data["output"] = output->shown(t.hiding);
  push_event(t, JobEvent{event_kind::kToolResult, std::move(message), std::move(data)});
}

}  // namespace

void translate_tool_call(EventTranslator& t, FullMode& full, Json& update) {
  flush_pending_text(t);
  full.reply_break = true;
  // A call the agent sends again is still one call: sent after its result,
  // it has nothing more to show; sent once its event went out, it brings
  // what changed, as an update does.
  if (const std::string* sent_id = update_string(update, "toolCallId")) {
    const std::uint8_t marks = full.tool_titles.marks(*sent_id);
    if (!sent_id->empty() && (marks & kCallEnded) != 0) return;  // as call_had_result
    if ((marks & kCallShown) != 0 &&
        find_held_call(full.held_calls, *sent_id) == full.held_calls.end()) {
      translate_tool_call_update(t, full, update);
      return;
    }
  }
  CallUpdate u = read_call_update(update);
  const std::string& id = u.id;
  const bool begun = call_has_begun(u.status);
  const bool ended = call_has_ended(u.status);
  std::optional<std::string>& title = u.title;
  auto held = find_held_call(full.held_calls, id);
  if (held == full.held_calls.end()) {
    if (full.held_calls.size() == kHeldCallLimit) release_held_call(t, full, full.held_calls.begin());
    HeldCall call{id, title ? std::move(*title) : std::string(), Json::object(), 0, {}};
    call.data["tool_call_id"] = id;
    full.held_calls.push_back(std::move(call));
    held = full.held_calls.end() - 1;
  } else if (title) {
    held->title = std::move(*title);
  }
  // The title now is the held call's; a result repeats it as remembered.
  title.reset();
  fold_into(t, *held, u, false);
  remember_title(t, full, id, held->title);
  if (u.content) remember_content(t, full, id, *u.content);
  if (!ended) open_call(full.open_calls, id);
  // A permission asked for the call before it came waits with it, for its
  // details, and follows its event: the call may have come as a placeholder.
  const auto asked = std::stable_partition(full.held_permissions.begin(), full.held_permissions.end(),
                                           [&](const HeldPermission& p) { return p.call_id != id; });
  std::move(asked, full.held_permissions.end(), std::back_inserter(held->asked));
  full.held_permissions.erase(asked, full.held_permissions.end());
  if (begun || too_long_to_hold(*held)) release_held_call(t, full, held);
  // A call sent as already ended gets its result at once.
  if (ended) record_result(t, full, u);
}

void translate_tool_call_update(EventTranslator& t, FullMode& full, Json& update) {
  CallUpdate u = read_call_update(update);
  // A call that had its result has shown all it will.
  if (call_had_result(full, u.id)) return;
  const std::string& status = u.status;
  const std::string& id = u.id;
  const bool ended = call_has_ended(status);
  std::optional<std::string>& title = u.title;
  auto held = find_held_call(full.held_calls, id);
  if (held != full.held_calls.end()) {
    fold_into(t, *held, u, ended);
    if (title) {
      remember_title(t, full, id, *title);
      // A call that ends before its event went out shows the title it ends with.
      held->title = ended ? *title : std::move(*title);
    }
    if (ended || call_has_begun(status) || too_long_to_hold(*held)) {
      release_held_call(t, full, held);
    }
  } else if (title) {
    remember_title(t, full, id, *title);
  }
  if (u.meta) keep_printed_output(full.printed_outputs, id, *u.meta, t.hiding);
  if (!ended) {
    if (u.content) remember_content(t, full, id, *u.content);
    return;
  }
  record_result(t, full, u);
}

void release_held_calls_upto(EventTranslator& t, FullMode& full, HeldCalls::iterator upto) {
  // Recording an event leaves the held calls as they are.
  for (auto it = full.held_calls.begin(); it != upto; ++it) record_held_call(t, full, *it);
  full.held_calls.erase(full.held_calls.begin(), upto);
}

void release_held_call(EventTranslator& t, FullMode& full, HeldCalls::iterator call) {
  record_held_call(t, full, *call);
  full.held_calls.erase(call);
}

void release_held_permissions_upto(EventTranslator& t, FullMode& full, HeldPermissions::iterator upto) {
  for (auto it = full.held_permissions.begin(); it != upto; ++it) push_event(t, std::move(it->event));
  full.held_permissions.erase(full.held_permissions.begin(), upto);
}

void release_all_held(EventTranslator& t, FullMode& full) {
  release_held_calls_upto(t, full, full.held_calls.end());
  release_held_permissions_upto(t, full, full.held_permissions.end());
}

bool hold_permission(FullMode& full, const std::string& call_id, JobEvent& event) {
  // A call the translator has heard of (its title is remembered) has come.
  if (full.tool_titles.find(call_id)) return false;
  if (full.held_permissions.size() == kHeldCallLimit) return false;
  full.held_permissions.push_back({call_id, std::move(event), 0});
  return true;
}

bool has_held_calls(const EventTranslator& t) {
  const auto* full = std::get_if<FullMode>(&t.mode);
  return full && (!full->held_calls.empty() || !full->held_permissions.empty());
}

void release_held_calls(EventTranslator& t) {
  if (auto* full = std::get_if<FullMode>(&t.mode)) release_all_held(t, *full);
}

void release_overdue_calls(EventTranslator& t) {
  if (auto* full = std::get_if<FullMode>(&t.mode)) release_held_calls_upto(t, *full, overdue_held_calls(full->held_calls));
}

void close_open_calls(EventTranslator& t, std::string_view why) {
  auto* full = std::get_if<FullMode>(&t.mode);
  if (!full) return;
  flush_held(t);
  for (std::string& id : std::exchange(full->open_calls, OpenCalls())) {
    std::optional<std::string_view> title = full->tool_titles.find(id);
    // What its command printed follows the reason, as a result shows it.
    // The content its updates brought is not shown: an agent describes a
    // call there before it ends (Claude Code, a command's description).
    take_call_output(full->call_outputs, id);
    std::optional<OutputText> printed = take_call_output(full->printed_outputs, id);
    std::string output(why);
    if (printed && !printed->empty()) {
      const size_t why_chars = count_chars(why) + 1;
      output += '\n';
      output += printed->shown(t.hiding, kToolTextLimit > why_chars ? kToolTextLimit - why_chars : 0);
    }
    std::string message(title.value_or(""));
    full->tool_titles.add_marks(id, kCallEnded);
    Json data = Json::object();
    data["tool_call_id"] = std::move(id);
    data["status"] = "failed";
    data["output"] = std::move(output);
    push_event(t, JobEvent{event_kind::kToolResult, std::move(message), std::move(data)});
  }
}

}  // namespace korvane

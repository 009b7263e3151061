// Lines of an agent's session updates through the event translator, in the
// mode chosen by the first byte; the workspace path and the home directory
// must never reach an event or the summary.
#include "acp/rpc.hpp"
#include "check.hpp"
#include "../tests/support/whole_message_routing.hpp"
#include "events/event_translator.hpp"
#include "events/job_event.hpp"
#include "util/text.hpp"

using namespace korvane;

namespace {

constexpr const char* kRoot = "/w/j1";
constexpr const char* kHome = "/home/ops";

void check_hidden(const std::string& text) {
  fuzz::check(text.find(kRoot) == std::string::npos, "the workspace path never shows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const bool progress_mode = data[0] & 1;
  const std::string_view input = fuzz::as_text(data + 1, size - 1);

  EventTranslator t = new_event_translator(progress_mode, {kRoot});
  set_home_to_hide(t, std::string(kHome));
  // The same notices with every text chunk as the update it stands for.
  EventTranslator as_updates = new_event_translator(progress_mode, {kRoot});
  set_home_to_hide(as_updates, std::string(kHome));

  LineSplitter splitter;
  auto lines = splitter.feed(input);
  if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
  for (const auto& line : lines) {
    WholeLine got = classify_stdout_line(line);
    if (got.kind != StdoutLine::Kind::Message) continue;
    RoutedMessage routed = route_agent_message(got.message);
    if (auto* notice = std::get_if<AgentNotice>(&routed)) {
      if (auto* chunk = std::get_if<notice::TextChunk>(notice)) {
        translate_update(as_updates, notice::SessionUpdate{chunk->update()});
      } else {
        translate_update(as_updates, *notice);
      }
      translate_update(t, std::move(*notice));
    } else if (got.message.is_object() && !got.message.contains("jsonrpc")) {
      // A bare update object, as the tests write them.
      translate_update(t, notice::SessionUpdate{got.message});
      translate_update(as_updates, notice::SessionUpdate{got.message});
    }
  }
  flush_held(t);
  flush_turn_message(t);
  flush_held(as_updates);
  flush_turn_message(as_updates);
  fuzz::check(final_agent_text(t) == final_agent_text(as_updates), "a text chunk makes the summary its update makes");

  if (auto summary = final_agent_text(t)) {
    fuzz::check(is_valid_utf8(*summary), "the summary is valid UTF-8");
    check_hidden(*summary);
  }
  const auto events = take_events(t);
  check_hidden(to_json_text(job_event_rows(events, "job")));
  for (const JobEvent& event : events) {
    std::string text;
    append_job_event_row_text(text, event, "job");
    fuzz::check(text == to_json_text(job_event_row(event, "job")), "an event's row text is the row's text");
  }
  fuzz::check(to_json_text(job_event_rows(events, "job")) == to_json_text(job_event_rows(take_events(as_updates), "job")),
              "a text chunk makes the events its update makes");
  return 0;
}

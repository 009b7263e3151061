// Tool calls in full mode: a call's `tool_call` event, held for its details
// (held_calls.hpp), and its `tool_result`, with the title remembered from the
// call (tool_titles.hpp), the output its updates showed before it ended
// (printed_output.hpp), and a failed result for a call still going when the
// run ends (open_calls.hpp).
#pragma once

#include "events/event_translator.hpp"

namespace korvane {

// A `tool_call` update, and a `tool_call_update`; the update is the
// translator's own, and its values are moved into events.
void translate_tool_call(EventTranslator& t, FullMode& full, Json& update);
void translate_tool_call_update(EventTranslator& t, FullMode& full, Json& update);

// Records the held calls before `upto`, in their order.
void release_held_calls_upto(EventTranslator& t, FullMode& full, HeldCalls::iterator upto);
// Records one held call alone: the calls held beside it keep waiting.
void release_held_call(EventTranslator& t, FullMode& full, HeldCalls::iterator call);
// Records the held permissions before `upto`, in their order.
void release_held_permissions_upto(EventTranslator& t, FullMode& full, HeldPermissions::iterator upto);
// Records everything held (calls, then permissions), in order.
void release_all_held(EventTranslator& t, FullMode& full);
// A permission for a call not sent yet waits for it; true when it does.
bool hold_permission(FullMode& full, const std::string& call_id, JobEvent& event);

}  // namespace korvane

// What a tool call has shown of its output before its result: the latest
// content its updates brought, and what a command prints while it runs, as
// Codex reports it: only in the `_meta` of its call's updates
// ("terminal_output_delta": {"data": ..., "terminal_id": ...}), even to a
// client that offers no terminal, and the update that ends the call repeats
// none of it. The pieces are joined in order for the call's result, which
// shows only so much of a text, its start and its end (OutputText): no
// more than that is kept of a call, and only for the kKeptCallOutputs
// calls that showed output last.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "events/tool_texts.hpp"
#include "util/json/json.hpp"

namespace korvane {

inline constexpr size_t kKeptCallOutputs = 64;

// The output an unfinished call showed.
struct CallOutput {
  std::string id;
  OutputText text;
};

// Keeps the text as the call's latest output, replacing the one before; none
// forgets it. Kept for the most recent kKeptCallOutputs calls only, oldest
// first.
void keep_call_output(std::vector<CallOutput>& outputs, const std::string& id, std::optional<OutputText> text);

// Takes the call's latest output out.
std::optional<OutputText> take_call_output(std::vector<CallOutput>& outputs, const std::string& id);

// Adds what an update's `meta` says the call `id` printed to what it printed
// before. Kept for the kKeptCallOutputs calls that printed last, oldest
// first; taken out with take_call_output.
void keep_printed_output(std::vector<CallOutput>& printed, const std::string& id, const Json& meta,
                         const PathHiding& h);

}  // namespace korvane

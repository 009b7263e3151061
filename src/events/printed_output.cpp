/*
 * Each vector serves as a small recency list: an entry is found by a linear scan on its id, the
 * front one is dropped when the list is full, and the newest sits at the back.
 */
#include "events/printed_output.hpp"

#include <algorithm>
#include <utility>

namespace korvane {

namespace {

std::vector<CallOutput>::iterator find_output(std::vector<CallOutput>& outputs, const std::string& id) {
  return std::find_if(outputs.begin(), outputs.end(), [&](const CallOutput& o) { return o.id == id; });
}

}  // namespace

void keep_call_output(std::vector<CallOutput>& outputs, const std::string& id, std::optional<OutputText> text) {
  auto it = find_output(outputs, id);
  // Erasing before the size check lets a call in a full list replace its text without evicting
  // another.
  if (it != outputs.end()) outputs.erase(it);
  if (!text) return;
  if (outputs.size() == kKeptCallOutputs) outputs.erase(outputs.begin());
  outputs.push_back({id, std::move(*text)});
}

std::optional<OutputText> take_call_output(std::vector<CallOutput>& outputs, const std::string& id) {
  auto it = find_output(outputs, id);
  if (it == outputs.end()) return std::nullopt;
  OutputText text = std::move(it->text);
  outputs.erase(it);
  return text;
}

void keep_printed_output(std::vector<CallOutput>& printed, const std::string& id, const Json& meta,
                         const PathHiding& h) {
  const Json* delta = json_get(meta, "terminal_output_delta");
  const Json* data = delta ? json_get(*delta, "data") : nullptr;
  const std::string* piece = data ? data->get_ptr<const std::string*>() : nullptr;
  // A missing, non-string or empty piece leaves even the order unchanged.
  if (!piece || piece->empty()) return;
  auto it = find_output(printed, id);
  if (it == printed.end()) {
    if (printed.size() == kKeptCallOutputs) printed.erase(printed.begin());
    printed.push_back({id, OutputText()});
  } else {
    // Moves the entry last: from A, B, C, a piece for A gives B, C, A, so back() is this call's
    // entry in either branch.
    std::rotate(it, it + 1, printed.end());
  }
  printed.back().text.append(h, *piece);
}

}  // namespace korvane

#include "events/held_calls.hpp"

#include <algorithm>
#include <utility>

namespace korvane {

namespace {

std::vector<CallOutput>::iterator find_output(std::vector<CallOutput>& outputs, const std::string& id) {
  return std::find_if(outputs.begin(), outputs.end(), [&](const CallOutput& o) { return o.id == id; });
}

}  // namespace

HeldCalls::iterator find_held_call(HeldCalls& calls, std::string_view id) {
  return std::find_if(calls.begin(), calls.end(), [&](const HeldCall& c) { return c.id == id; });
}

HeldCalls::iterator tick_held_calls(HeldCalls& calls) {
  auto upto = calls.begin();
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    if (++it->ticks >= kHeldCallTicks) upto = it + 1;
  }
  return upto;
}

void keep_call_output(std::vector<CallOutput>& outputs, const std::string& id, std::optional<std::string> text) {
  auto it = find_output(outputs, id);
  if (it != outputs.end()) outputs.erase(it);
  if (!text) return;
  if (outputs.size() == kKeptCallOutputs) outputs.erase(outputs.begin());
  outputs.push_back({id, std::move(*text)});
}

std::optional<std::string> take_call_output(std::vector<CallOutput>& outputs, const std::string& id) {
  auto it = find_output(outputs, id);
  if (it == outputs.end()) return std::nullopt;
  std::string text = std::move(it->text);
  outputs.erase(it);
  return text;
}

void open_call(OpenCalls& calls, const std::string& id) {
  if (std::find(calls.begin(), calls.end(), id) != calls.end()) return;
  if (calls.size() == kOpenCallLimit) calls.erase(calls.begin());
  calls.push_back(id);
}

void end_call(OpenCalls& calls, std::string_view id) {
  auto it = std::find(calls.begin(), calls.end(), id);
  if (it != calls.end()) calls.erase(it);
}

}  // namespace korvane

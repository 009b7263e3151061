/*
 * Adds and removes call ids by linear search, keeping the list unique and oldest first.
 */
#include "events/open_calls.hpp"

#include <algorithm>

namespace korvane {

void open_call(OpenCalls& calls, const std::string& id) {
  if (std::find(calls.begin(), calls.end(), id) != calls.end()) return;
  // The front id is the oldest, so it makes room.
  if (calls.size() == kOpenCallLimit) calls.erase(calls.begin());
  calls.push_back(id);
}

void end_call(OpenCalls& calls, std::string_view id) {
  auto it = std::find(calls.begin(), calls.end(), id);
  if (it != calls.end()) calls.erase(it);
}

}  // namespace korvane

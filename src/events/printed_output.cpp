#include "events/printed_output.hpp"

#include <algorithm>

namespace korvane {

void keep_printed_output(std::vector<CallOutput>& printed, const std::string& id, const Json& meta,
                         std::size_t max_bytes) {
  const Json* delta = json_get(meta, "terminal_output_delta");
  const Json* data = delta ? json_get(*delta, "data") : nullptr;
  const std::string* piece = data ? data->get_ptr<const std::string*>() : nullptr;
  if (!piece || piece->empty()) return;
  auto it = std::find_if(printed.begin(), printed.end(), [&](const CallOutput& o) { return o.id == id; });
  if (it == printed.end()) {
    if (printed.size() == kKeptCallOutputs) printed.erase(printed.begin());
    printed.push_back({id, std::string()});
  } else {
    std::rotate(it, it + 1, printed.end());
  }
  std::string& text = printed.back().text;
  if (text.size() < max_bytes) text.append(*piece, 0, max_bytes - text.size());
}

}  // namespace korvane

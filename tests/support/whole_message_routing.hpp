// The slow and plain way to classify and route a line of an agent's output:
// the whole line parsed into one value, and routing's members taken from it.
// The worker reads its lines with read_agent_line, which builds only what
// routing reads; tests and fuzz targets hold what it gives against this.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acp/rpc.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

// One line of the agent's standard output after trimming, with every invalid
// UTF-8 sequence replaced by U+FFFD. A line that does not parse, or that
// nests deeper than kJsonNestingLimit, is not JSON. Never OverBudget.
struct WholeLine {
  StdoutLine::Kind kind = StdoutLine::Kind::Empty;
  std::string text;  // the trimmed, repaired line (NotJson)
  Json message;      // the parsed value (Message)
};

inline WholeLine classify_stdout_line(std::string_view line) {
  WholeLine out;
  std::string_view text = trim_white_space(line);
  // A bad byte inside a string must not cost the whole message (a lost reply
  // leaves its request waiting for ever), so the line is repaired first.
  std::string repaired;
  if (!text.empty() && !is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  if (text.empty()) return out;
  auto parsed = parse_json(text);
  if (!parsed.ok()) {
    out.kind = StdoutLine::Kind::NotJson;
    out.text = std::string(text);
    return out;
  }
  out.kind = StdoutLine::Kind::Message;
  out.message = std::move(*parsed);
  return out;
}

// A parsed message routed by its `method` and `id` members; its params move
// into the result. A request's id is written anew from the value.
inline RoutedMessage route_agent_message(Json message) {
  if (!message.is_object()) return std::monostate{};
  std::array<std::optional<Json>, kMaxJsonMembers> members;
  for (size_t i = 0; i < kRoutedMembers.size(); ++i) {
    if (Json* member = json_get_mut(message, kRoutedMembers[i])) members[i] = std::move(*member);
  }
  return route_message_parts(message_parts(members.data()));
}

}  // namespace korvane

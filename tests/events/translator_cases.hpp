// Notices as agents send them, the events' lines, and the plain forms of
// path hiding and of the summary that the translator's tests compare with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/event_translator.hpp"
#include "util/text.hpp"

namespace korvane::translator_cases {

inline Json parse(const std::string& text) { return parse_json(text).value(); }

inline AgentNotice update(const std::string& json) { return notice::SessionUpdate{parse(json)}; }

inline AgentNotice chunk(const char* kind, const std::string& text) {
  return notice::SessionUpdate{
      Json{{"sessionUpdate", kind}, {"content", Json{{"type", "text"}, {"text", text}}}}};
}
inline AgentNotice message_chunk(const std::string& text) { return chunk("agent_message_chunk", text); }
inline AgentNotice thought_chunk(const std::string& text) { return chunk("agent_thought_chunk", text); }

inline AgentNotice tool_call(const std::string& title, const std::string& kind = "other") {
  return notice::SessionUpdate{Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}, {"title", title}, {"kind", kind}}};
}

// "kind: message" per event, in order.
inline std::vector<std::string> lines(const std::vector<JobEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind + ": " + e.message.value_or("<none>"));
  return out;
}

using Lines = std::vector<std::string>;

// A row of a table: the notices, then that many ticks, then the lines of the
// events recorded.
struct TickedCase {
  const char* name;
  std::vector<AgentNotice> notices;
  int ticks;
  Lines expected;
};

inline std::uint64_t next_random(std::uint64_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return seed;
}

// Paths hidden plainly: the roots (their paths, then themselves), then the
// home directory.
inline std::string plain_hidden(const std::vector<std::string>& roots, const std::optional<std::string>& home,
                                std::string text) {
  auto replace = [](const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(text, pos, hit - pos);
      out += to;
    }
    return out.append(text, pos);
  };
  // Each root also as it is written below "/", without its leading slash;
  // the longer first.
  std::vector<std::string> all = roots;
  for (const auto& root : roots) all.push_back(root.substr(1));
  std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& root : all) text = replace(replace(text, root + "/", ""), root, ".");
  if (home) text = replace(text, *home, "~");
  return text;
}

// The summary computed plainly on the whole reply: trim, repair, hide, cut.
inline std::optional<std::string> plain_summary(const std::vector<std::string>& roots,
                                                const std::optional<std::string>& home, const std::string& reply) {
  std::string text = plain_hidden(roots, home, utf8_lossy(trim_white_space(reply)));
  if (text.empty()) return std::nullopt;
  return truncate_chars(text, kSummaryLimit);
}

inline std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

inline const std::string kCjk = "\xE9\x9B\xB6\xE4\xBB\xB6";  // two characters, no ASCII byte

}  // namespace korvane::translator_cases

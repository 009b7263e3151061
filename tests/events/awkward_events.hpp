// Events whose texts put a row writer to the test: escapes, control
// characters, non-ASCII, invalid UTF-8 in messages, data values and keys,
// numbers of every JSON kind, and empty or missing parts.
#pragma once

#include <string>
#include <vector>

#include "events/job_event.hpp"

namespace korvane::testing {

inline std::vector<JobEvent> awkward_events() {
  using namespace std::string_literals;
  Json data = Json::object();
  data["text"] = "bad \xff byte, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80"s;
  data["k\xfe" "ey"] = "quote \" slash \\ nul "s + '\0' + " end";
  data["numbers"] = Json::array({0, -1, 18446744073709551615ull, -9223372036854775807ll - 1, 0.5, 1e300, -0.0});
  data["nested"] = Json{{"b", {{"z", nullptr}, {"a", true}}}, {"a", Json::array()}, {"ü", "日本"}};
  return {
      job_event("log", "plain"),
      JobEvent{"plan", std::nullopt, Json{{"entries", Json::array({Json{{"content", "x"}, {"status", "done"}}})}}},
      job_event("agent_message", ""),
      job_event("agent_message", "tab\there, line\nbreak, cr\r, bell\x07, unit\x1f, del\x7f, bs\b ff\f"),
      job_event("agent_thought", "Größe — 日本語 🙂 \u2028 \ufeff"),
      job_event("tool_call", "\xff starts bad, ends bad \xf0\x9f\x99"),
      job_event("error", "cut in the middle \xe2\x82 of a sequence, a lone \x80 continuation, \xf5 beyond"),
      job_event("tool_result", "quotes \"inside\" and \\ backslashes \\\" mixed"),
      JobEvent{"progress", "with data", data},
      JobEvent{"kind \"odd\" \xff", "m", Json::array({1, "two"})},
      JobEvent{"log", "not an object", Json("payload \xff text")},
  };
}

}  // namespace korvane::testing

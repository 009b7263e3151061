// Reading an agent's "/usage" reply: one usage limit per matching line,
//   **5-hour limit** — **42%** used · Resets Jan 5, 3:00 PM (Europe/Berlin)
// with reset times read in the local time zone and written in UTC.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_status/engine_status.hpp"

namespace korvane {

// A reset time this far in the past means the agent meant next year.
inline constexpr std::time_t kResetTimeWindowSecs = 48 * 3600;

// The limits of every matching line, in line order; `now` is the instant the
// reply is read at (its local calendar year dates the reset times).
std::vector<UsageLimit> parse_usage_reply(std::string_view reply, std::time_t now);

// One line, or none when it does not follow the grammar.
std::optional<UsageLimit> parse_usage_line(std::string_view line, std::time_t now);

// "Jan 5, 3:00 PM" in `year`, placed in the local time zone: none when it
// does not fit "%b %d, %I:%M %p", names no real day, or falls into the hour a
// daylight-saving change skips; of a local time that occurs twice, the
// earlier instant.
std::optional<std::time_t> parse_reset_time(std::string_view reset_text, int year);

// 2026-01-05T14:00:00Z.
std::string format_rfc3339_utc(std::time_t instant);

}  // namespace korvane

// An agent's "/usage" reply, read in a time zone with daylight saving.
#include <cstdlib>
#include <ctime>

#include "check.hpp"
#include "engine_status/usage_reply.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

using namespace korvane;

namespace {

// 2026-03-29T00:30:00Z: a few hours before Berlin's clocks go forward.
constexpr std::time_t kNow = 1774744200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static const bool zone_set = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
  }();
  (void)zone_set;

  const std::string_view reply = fuzz::as_text(data, size);
  // Replies come from JSON strings, so they are text; raw bytes only show
  // that nothing breaks.
  const bool text = is_valid_utf8(reply);
  for (const auto& limit : parse_usage_reply(reply, kNow)) {
    if (text) {
      fuzz::check(is_valid_utf8(limit.label), "a limit's label is valid UTF-8");
      if (limit.model) fuzz::check(is_valid_utf8(*limit.model), "a limit's model is valid UTF-8");
    }
    if (limit.resets_at) fuzz::check(limit.resets_at->size() == 20, "a reset time is RFC 3339 in whole seconds");
  }
  (void)parse_reset_time(reply, 2026);
  (void)trim_white_space(reply);
  return 0;
}

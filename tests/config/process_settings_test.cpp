// The settings read from the environment at start-up.
#include "config/process_settings.hpp"

#include <gtest/gtest.h>

#include "platform/spill_buffer.hpp"

using namespace korvane;
using namespace std::chrono_literals;

// The whole text has to be a number above zero that fits the type; anything else falls back to the
// default bound. So "12k" is not read as 12, and a leading blank is refused too.
TEST(ProcessSettings, BatchMemoryKnobTakesOnlyAPositiveByteCount) {
  struct Case {
    std::optional<std::string> text;
    std::size_t bytes;
  } cases[] = {
      {"512", 512},
      {"1", 1},
      {std::nullopt, kSpillMemoryBound},
      {"", kSpillMemoryBound},
      {"0", kSpillMemoryBound},
      {"-1", kSpillMemoryBound},
      {"12k", kSpillMemoryBound},
      {" 512", kSpillMemoryBound},
      {"99999999999999999999999", kSpillMemoryBound},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_batch_memory(c.text), c.bytes) << c.text.value_or("(unset)");
}

TEST(ProcessSettings, UnsetScaleLeavesALimitAsItIs) {
  EXPECT_EQ(LimitScale{}.scaled(120s), 120s);
  // Half of 5s is 2500ms, so the scaled limit must keep fractions of a second.
  EXPECT_EQ(LimitScale{0.5}.scaled(5s), 2500ms);
}

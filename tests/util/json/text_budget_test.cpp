#include "util/json/text_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/json/parse.hpp"
#include "util/json/writer.hpp"
#include "util/text.hpp"

using namespace korvane;

// The bound is only of use when it never says "at most" of a longer text,
// whatever the value holds: escapes, bytes the writer replaces, numbers at
// their longest, keys that need escaping.
TEST(JsonTextBound, NeverUnderstatesTheWrittenText) {
  const std::vector<Json> values = {
      nullptr,
      true,
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(-1.7976931348623157e+308),
      Json(2.2250738585072014e-308),
      Json(std::string(10, '\x01')),
      Json(std::string("\"\\\b\f\n\r\t\x1f\x7f")),
      Json(std::string("\xff\xfe\xc3 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")),
      Json::array(),
      Json::object(),
      Json::array({Json::array({Json::array()}), Json::object(), nullptr, 1, "x"}),
      Json{{std::string("k\x01\xff"), {{"", ""}, {"a", Json::array({1.5, false})}}}},
      Json{{"path", "drawings/part_1.dxf"}, {"limit", 400}},
      parse_json(R"({"a":[{"b":{"c":[[[["deep"]]]]}}],"d":-0.0,"e":1e-7})").value(),
  };
  for (const Json& v : values) {
    const std::size_t chars = count_chars(to_json_text(v));
    SCOPED_TRACE(to_json_text(v));
    for (std::size_t limit = 0; limit <= chars + 400; ++limit) {
      if (json_text_chars_at_most(v, limit)) { EXPECT_LE(chars, limit); }
    }
  }
  // Escapes at their longest are bounded exactly; a small input well inside a
  // generous limit is seen to fit.
  EXPECT_TRUE(json_text_chars_at_most(Json(std::string(10, '\x01')), 62));
  EXPECT_FALSE(json_text_chars_at_most(Json(std::string(10, '\x01')), 61));
  EXPECT_TRUE(json_text_chars_at_most(values[13], 4000));
}

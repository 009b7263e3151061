/*
 * Checks how a text becomes a Json value: parse_json must take one whole document, refuse anything
 * else with a message, and stop at a fixed nesting depth. The last test compares three readings of
 * each text: Json::parse as the reference, parse_json_quick, which may decline, and parse_json,
 * whose success must follow the reference except for nesting past the limit. Values are compared
 * with same_json rather than ==.
 */
#include "util/json/parse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_values.hpp"

using namespace korvane;
using korvane::testing::nested;
using korvane::testing::same_json;

TEST(JsonParse, RejectsWhatIsNotOneWholeDocument) {
  for (std::string bad : {"", "{", "{} x", "[1,]", "{\"a\":1,}", "nul", "\"\xff\""}) {
    auto r = parse_json(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty()) << bad;
    }
  }
  EXPECT_EQ(parse_json(" [1, 2] \n").value(), Json::array({1, 2}));
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimit) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  EXPECT_TRUE(parse_json(arrays(kJsonNestingLimit)).ok());
  EXPECT_TRUE(parse_json(objects(kJsonNestingLimit)).ok());
  // The outer bracket adds one level, so each sibling reaches the limit exactly. What counts is
  // the containers still open, so the first sibling's levels must be given back before the second
  // begins.
  EXPECT_TRUE(parse_json("[" + arrays(kJsonNestingLimit - 1) + "," + objects(kJsonNestingLimit - 1) + "]").ok());
  for (int depth : {kJsonNestingLimit + 1, 100000}) {
    SCOPED_TRACE(depth);
    EXPECT_FALSE(parse_json(arrays(depth)).ok());
    EXPECT_FALSE(parse_json(objects(depth)).ok());
    EXPECT_FALSE(parse_json(R"({"params":{"update":)" + objects(depth) + "}}").ok());
    // The wrapper and the depth - 1 arrays inside it together make depth levels, which is too deep
    // already at the limit plus one; the shallow sibling after them changes nothing.
    EXPECT_FALSE(parse_json("[" + arrays(depth - 1) + "," + objects(2) + "]").ok());
  }
}

// The quick reader only ever gives what nlohmann's own reader gives; what it
// declines, parse_json still reads the thorough way.
TEST(JsonParse, QuickReaderAgreesWithTheThoroughOne) {
  const std::vector<std::string> cases = {
      "0", "-0", "7", "-7", "1.0", "-0.0", "1e2", "1E+2", "2.5e-3", "0.1", "5e-324", "1e-400", "1e400", "-1e400",
      "1.7976931348623157e308", "9223372036854775807", "9223372036854775808", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
      "01", "-", "1.", ".5", "+1", "NaN", "true", "false", "null", "tru", "\"\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
      "\"\\u0000x\"", "\"\\u00e9\\u20ac\"", "\"\\ud83d\\ude00\"", "\"\\ud800\"", "\"\\udc00x\"", "\"\\ud800\\u0041\"",
      "\"é€😀\"", "\"\xff\"", "\"a\x01\"", "\"tab\there\"", "\xEF\xBB\xBF{}", "{}", "[]", " [ 1 , 2 ] ", "[1,]",
      "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1}x", "/*c*/1", "[1]//c", "{\"a\":1,\"a\":2}", "{\"a\":{\"b\":1},\"a\":[3]}",
      "{\"\":null,\"k\\u00e9\":[true,{\"x\":-1.5}]}", "[[],[[]],{\"a\":[{}]}]", nested(1), nested(125), nested(126),
      nested(127), nested(128), nested(1000), "[" + std::string(3000, ' ') + "1]",
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"s\",\"update\":"
      "{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"hi\"}}}}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::optional<Json> thorough;
    try {
      thorough = Json::parse(text);
    } catch (const Json::exception&) {
    }
    std::optional<Json> quick = parse_json_quick(text);
    // A declined text is no failure here: only an answer the quick reader does give is held
    // against the reference.
    if (quick) {
      ASSERT_TRUE(thorough.has_value()) << "accepted what nlohmann refuses";
      EXPECT_TRUE(same_json(*quick, *thorough)) << quick->dump() << " vs " << thorough->dump();
    }
    auto combined = parse_json(text);
    // nested(127) is 254 bytes and still has to be read, while nested(128) is 256 bytes with an
    // opening bracket at index 127 and has to be refused. The array padded with 3000 spaces is
    // long too, but has a space there.
    const bool too_deep = text.size() > 255 && text[0] == '[' && text[127] == '[';
    EXPECT_EQ(combined.ok(), thorough.has_value() && !too_deep);
    if (combined.ok()) { EXPECT_TRUE(same_json(*combined, *thorough)); }
  }
  // The everyday lines take the quick road.
  EXPECT_TRUE(parse_json_quick("{\"id\":3,\"result\":{\"stopReason\":\"end_turn\"}}"));
  EXPECT_TRUE(parse_json_quick(nested(126)));
}

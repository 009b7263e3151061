#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

using namespace korvane;

TEST(JsonText, CompactWithMembersInByteOrderAtEveryDepth) {
  Json v = parse_json(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null},"_":"é","Z":true})").value();
  EXPECT_EQ(to_json_text(v), R"({"Z":true,"_":"é","a":{"B":null,"z":[{"x":2,"y":1}]},"b":1})");

  Json built;
  built["sessionId"] = "s";
  built["mcpServers"] = Json::array();
  built["cwd"] = "/w";
  EXPECT_EQ(to_json_text(built), R"({"cwd":"/w","mcpServers":[],"sessionId":"s"})");
  // Non-ASCII keys order by their UTF-8 bytes, after every ASCII key.
  EXPECT_EQ(to_json_text(Json{{"é", 1}, {"z", 2}}), R"({"z":2,"é":1})");
}

TEST(JsonText, InvalidUtf8NeverBreaksTheWriter) {
  Json v = {{"text", std::string("ok\xff\xfe-\xc3")}, {std::string("k\x80"), 1}};
  std::string out;
  ASSERT_NO_THROW(out = to_json_text(v));
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":1,\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\"}");
  EXPECT_TRUE(parse_json(out).ok());
}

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
  EXPECT_TRUE(parse_json("[" + arrays(kJsonNestingLimit - 1) + "," + objects(kJsonNestingLimit - 1) + "]").ok());
  for (int depth : {kJsonNestingLimit + 1, 100000}) {
    SCOPED_TRACE(depth);
    EXPECT_FALSE(parse_json(arrays(depth)).ok());
    EXPECT_FALSE(parse_json(objects(depth)).ok());
    EXPECT_FALSE(parse_json(R"({"params":{"update":)" + objects(depth) + "}}").ok());
    EXPECT_FALSE(parse_json("[" + arrays(depth - 1) + "," + objects(2) + "]").ok());
  }
}

TEST(JsonLookup, NeverThrowsOnMissingMembersOrWrongTypes) {
  Json v = parse_json(R"({"s":"x","b":true,"i":-3,"u":18446744073709551615,"f":1.5,"n":null,"o":{}})").value();
  EXPECT_EQ(json_string(v, "s"), "x");
  EXPECT_EQ(json_bool(v, "b"), true);
  EXPECT_EQ(json_int(v, "i"), -3);
  EXPECT_EQ(json_uint(v, "u"), 18446744073709551615ull);
  EXPECT_EQ(json_number(v, "f"), 1.5);
  EXPECT_EQ(json_number(v, "i"), -3.0);
  EXPECT_NE(json_get(v, "o"), nullptr);

  // Wrong types, missing members and non-objects all give none.
  EXPECT_EQ(json_string(v, "b"), std::nullopt);
  EXPECT_EQ(json_string(v, "n"), std::nullopt);
  EXPECT_EQ(json_bool(v, "s"), std::nullopt);
  EXPECT_EQ(json_int(v, "f"), std::nullopt);
  EXPECT_EQ(json_int(v, "u"), std::nullopt) << "too large for int64";
  EXPECT_EQ(json_uint(v, "i"), std::nullopt) << "negative";
  EXPECT_EQ(json_number(v, "s"), std::nullopt);
  EXPECT_EQ(json_string(v, "missing"), std::nullopt);
  for (const Json& not_object : {Json(nullptr), Json(3), Json("s"), Json::array({1})}) {
    EXPECT_EQ(json_get(not_object, "s"), nullptr);
    EXPECT_EQ(json_string(not_object, "s"), std::nullopt);
    EXPECT_EQ(json_uint(not_object, "u"), std::nullopt);
  }
}

namespace {

// Same value and same kinds at every depth (nlohmann's == calls 5 and 5u equal
// and would hide an integer read as unsigned or the other way round).
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
      return true;
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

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
    if (quick) {
      ASSERT_TRUE(thorough.has_value()) << "accepted what nlohmann refuses";
      EXPECT_TRUE(same_json(*quick, *thorough)) << quick->dump() << " vs " << thorough->dump();
    }
    auto combined = parse_json(text);
    const bool too_deep = text.size() > 255 && text[0] == '[' && text[127] == '[';
    EXPECT_EQ(combined.ok(), thorough.has_value() && !too_deep);
    if (combined.ok()) EXPECT_TRUE(same_json(*combined, *thorough));
  }
  // The everyday lines take the quick road.
  EXPECT_TRUE(parse_json_quick("{\"id\":3,\"result\":{\"stopReason\":\"end_turn\"}}"));
  EXPECT_TRUE(parse_json_quick(nested(126)));
}

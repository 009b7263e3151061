#include "util/json.hpp"

#include <gtest/gtest.h>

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

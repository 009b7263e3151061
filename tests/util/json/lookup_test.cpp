/*
 * Reads members of one parsed object through the typed lookups, first with the matching type, then
 * with wrong types, absent keys and values that are not objects.
 */
#include "util/json/lookup.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "util/json/parse.hpp"

using namespace korvane;

TEST(JsonLookup, NeverThrowsOnMissingMembersOrWrongTypes) {
  // `u` is 2^64 - 1, the largest uint64, so it must be read whole as unsigned and refused as
  // signed.
  Json v = parse_json(R"({"s":"x","b":true,"i":-3,"u":18446744073709551615,"f":1.5,"n":null,"o":{}})").value();
  EXPECT_EQ(json_string(v, "s"), "x");
  EXPECT_EQ(json_bool(v, "b"), true);
  EXPECT_EQ(json_int(v, "i"), -3);
  EXPECT_EQ(json_uint(v, "u"), 18446744073709551615ull);
  EXPECT_EQ(json_number(v, "f"), 1.5);
  // A number lookup also takes integers, but the integer lookup below refuses 1.5 rather than
  // cutting it to 1.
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

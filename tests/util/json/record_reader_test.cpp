/*
 * Checks the reader behind parse_json_value and parse_json_node: its nesting limit, its treatment
 * of repeated keys and trailing text, and the exact wording of its errors and of json_unexpected.
 */
#include "util/json/record_reader.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvane;

TEST(JsonReader, NestingLimitAndValueRules) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_value(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse_json_value(deep);
  ASSERT_FALSE(r.ok());
  // Columns count from 1, so column 128 is the bracket that opens the 128th level.
  EXPECT_EQ(r.error().one_line(), "recursion limit exceeded at line 1 column 128");

  auto dup = parse_json_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(dup.ok());
  // The later "b" replaces the first, and the writer puts "a" ahead of it.
  EXPECT_EQ(to_json_text(*dup), R"({"a":2,"b":3})");

  auto trailing = parse_json_value("{}\n  x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().one_line(), "trailing characters at line 2 column 3");
}

TEST(JsonReader, UnexpectedValueTexts) {
  // Scalars are described with their value, arrays and objects by kind alone.
  struct {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"-3", "integer `-3`"},
      {"1.5", "floating point `1.5`"},
      {"1e300", "floating point `1e300`"},
      {"0.0001", "floating point `0.0001`"},
      {"\"a\\\"b\\n\\u0001\"", R"(string "a\"b\n\u{1}")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    JsonPos rest;
    auto node = parse_json_node(c.json, rest);
    ASSERT_TRUE(node.ok()) << c.json;
    EXPECT_EQ(json_unexpected(*node), c.text) << c.json;
  }
}

/*
 * Checks that release_json leaves a null behind, for a value nested to the limit, a mixed one and
 * a plain string.
 */
#include "util/json/value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/json/parse.hpp"

using namespace korvane;

TEST(JsonRelease, LeavesNullAndCopesWithTheDeepestValueRead) {
  // Objects and arrays in turn, as deep as the readers take.
  std::string deep;
  for (int i = 0; i < kJsonNestingLimit; ++i) deep += i % 2 ? "[" : R"({"a":)";
  deep += "\"leaf\"";
  // Closing runs backwards with the same parity, so each bracket meets its own opener.
  for (int i = kJsonNestingLimit - 1; i >= 0; --i) deep += i % 2 ? "]" : "}";
  for (const std::string& text : {deep, std::string(R"([1,"two",{"3":[4,{"5":null}]},[],{}])"), std::string("\"s\"")}) {
    Json value = parse_json(text).value();
    release_json(value);
    EXPECT_TRUE(value.is_null());
  }
}

#include "util/json/members.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json_values.hpp"
#include "util/json/lookup.hpp"
#include "util/json/parse.hpp"
#include "util/text.hpp"

using namespace korvane;
using korvane::testing::nested;
using korvane::testing::repeat;
using korvane::testing::same_json;

// Reading members, the member at the strings path may come apart as strings;
// put back in its place it must give what the thorough reader gives, and the
// everyday small objects of strings do come apart.
TEST(JsonParse, MembersReadAsStringsGiveWhatTheWholeTextGives) {
  const std::vector<std::string_view> names = {"method", "params"};
  const std::vector<std::string_view> path = {"params", "update"};
  const std::string chunk =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi \"there\" é"}})";
  struct Case {
    std::string text;
    bool strings;  // expected to come apart
  } cases[] = {
      {R"({"method":"m","params":{"sessionId":"s","update":)" + chunk + "}}", true},
      {R"({"params":{"update":)" + chunk + R"(,"sessionId":"s"},"method":"m"})", true},
      {R"({"params":{"update":{}}})", true},
      {R"({"params":{"update":{"a":{},"b":{"c":{"d":"e"}}}}})", true},
      {R"({"params":{"update":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8"}}})", true},
      // Too many entries, a repeated key, a value that is no string or object.
      {R"({"params":{"update":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","i":"9"}}})", false},
      {R"({"params":{"update":{"a":{"b":"1","c":"2","d":"3","e":"4","f":"5","g":"6","h":"7","i":"8"}}}})", false},
      {R"({"params":{"update":{"a":"1","a":"2"}}})", false},
      {R"({"params":{"update":{"a":{"b":"1"},"a":"2"}}})", false},
      {R"({"params":{"update":{"a":"1","c":{"b":"1","b":{"x":"y"}},"z":"2"}}})", false},
      {R"({"params":{"update":{"a":"1","b":{"c":[1,{"d":"e"}],"f":"g"},"h":null}}})", false},
      {R"({"params":{"update":{"a":{"b":{"c":1.5}}}}})", false},
      {R"({"params":{"update":{"a":true}}})", false},
      // The member is replaced later, or its parent is.
      {R"({"params":{"update":{"a":"1"},"update":2}})", false},
      {R"({"params":{"update":{"a":"1"},"update":{"b":"2"}}})", true},
      {R"({"params":{"update":{"a":"1"}},"params":{"x":"y"}})", false},
      {R"({"params":{"update":{"a":"1"}},"params":[{"update":{"a":"1"}}]})", false},
      // Not on the path.
      {R"({"params":{"x":{"update":{"a":"1"}},"update":"s"}})", false},
      {R"({"params":[{"update":{"a":"1"}}]})", false},
      {R"({"other":{"update":{"a":"1"}}})", false},
      {R"([{"params":{"update":{"a":"1"}}}])", false},
      // Not read quickly: the thorough reader's members.
      {R"({"params":{"update":{"a":"1"}},"n":1e400})", false},
      {R"({"params":{"update":{"a":"\ud800"}}})", false},
      // Long values, read in parts where they hold escapes.
      {R"({"params":{"update":{"a":"1","b":")" + std::string(3 << 19, 'x') + R"(","c":{"d":")" +
           repeat("a\\nb\\\"", 300'000) + R"("}}},"method":"m"})",
       true},
      {R"({"params":{"update":{"a":[")" + std::string(3 << 19, 'y') + R"("]}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_json_members(c.text, names, path);
    auto plain = parse_json_members(c.text, names);
    std::optional<Json> whole;
    try {
      whole = Json::parse(c.text);
    } catch (const Json::exception&) {
    }
    ASSERT_EQ(read.ok(), whole.has_value());
    if (!whole) continue;
    EXPECT_EQ(read->strings.has_value(), c.strings);
    EXPECT_FALSE(plain->strings);
    if (read->strings) {
      ASSERT_TRUE(read->values[1] && read->values[1]->is_object());
      EXPECT_FALSE(read->values[1]->contains("update"));
      (*read->values[1])["update"] = read->strings->to_json();
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const Json* want = whole->is_object() ? json_get(*whole, names[i]) : nullptr;
      ASSERT_EQ(read->values[i].has_value(), want != nullptr) << names[i];
      if (want) { EXPECT_TRUE(same_json(*read->values[i], *want)) << read->values[i]->dump() << " vs " << want->dump(); }
    }
  }

  // Limited to some keys: any other key gives a tree.
  for (const char* text : {R"({"params":{"update":{"a":"1","b":{"a":"2"}}}})", R"({"params":{"update":{"a":"1","c":"2"}}})",
                           R"({"params":{"update":{"a":{"c":"2"}}}})"}) {
    SCOPED_TRACE(text);
    auto limited = parse_json_members(text, names, path, {"a", "b"});
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited->strings.has_value(), std::string_view(text).find('c') == std::string_view::npos);
    if (limited->strings) (*limited->values[1])["update"] = limited->strings->to_json();
    EXPECT_EQ(*limited->values[1], Json::parse(text)["params"]);
  }

  // Strings one level down, and their parts.
  auto top = parse_json_members(R"({"params":{"s":"x","u":{"k":"v"}},"method":"m"})", names, {"params"});
  ASSERT_TRUE(top.ok() && top->strings);
  EXPECT_FALSE(top->values[1]);
  EXPECT_EQ(top->strings->to_json(), Json::parse(R"({"s":"x","u":{"k":"v"}})"));
  const size_t u = top->strings->find(0, "u");
  ASSERT_NE(u, 0u);
  EXPECT_EQ(top->strings->to_json(u), Json::parse(R"({"k":"v"})"));
  EXPECT_EQ(top->strings->find(u, "k"), u + 1);
  EXPECT_EQ(top->strings->find(0, "k"), 0u);
  EXPECT_EQ(top->strings->find(u, "s"), 0u);
}

// What the check finds agrees with how parse_json_members reads a text: the
// quick reader alone, or the thorough one or a repair to tell, or none.
TEST(JsonCheck, TellsHowATextIsRead) {
  struct Case {
    std::string text;
    JsonCheck check;
  } cases[] = {
      {R"({"a":[1,-2,3.5,"x\u00e9",true,null,{}]})", JsonCheck::Quick},
      {" [1] ", JsonCheck::Quick},
      {"\xEF\xBB\xBF{\"a\":1}", JsonCheck::Doubtful},
      {"{\"a\":\"b\xFF\"}", JsonCheck::Doubtful},
      {"{\"a\xC0\":1}", JsonCheck::Doubtful},
      {R"({"a":1e400})", JsonCheck::Doubtful},
      {nested(kJsonNestingLimit), JsonCheck::Doubtful},
      {nested(kJsonNestingLimit + 1), JsonCheck::Doubtful},
      {"{\"a\":1}\xFF", JsonCheck::Refused},
      {R"({"a":1)", JsonCheck::Refused},
      {R"({"a":1} x)", JsonCheck::Refused},
      {R"({"a":"\ud800"})", JsonCheck::Refused},
      {"plain words", JsonCheck::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(check_json_quick(c.text), c.check);
    const bool read = parse_json(c.text).ok() || parse_json(utf8_lossy(c.text)).ok();
    if (c.check == JsonCheck::Refused) { EXPECT_FALSE(read); }
    if (c.check == JsonCheck::Quick) { EXPECT_TRUE(parse_json_quick(c.text)); }
  }
}

// Read in pieces, a text gives the values read whole, and each piece is
// told once the reader has passed it.
TEST(JsonParse, MembersReadInPiecesGiveWhatTheWholeTextGives) {
  const std::vector<std::string_view> names = {"method", "params", "id"};
  const std::vector<std::string_view> path = {"params", "update"};
  const std::string long_text(3 << 20, 'y');
  const std::vector<std::string> texts = {
      R"({"method":"m","params":{"update":{"k":")" + long_text + R"("}},"id":12345678901234567890})",
      R"({"method":"m","params":{"update":{"k":[)" + repeat("123456.5,", 400000) + R"(7]}},"id":-3})",
      R"({"params":[")" + long_text + R"(",{"a":")" + long_text + R"("}],"method":"m"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    ASSERT_EQ(check_json_quick(text), JsonCheck::Quick);
    auto whole = parse_json_members(text, names, path);
    ASSERT_TRUE(whole.ok());
    std::vector<size_t> passed;
    auto pieces = parse_json_members(text, names, path, {}, SIZE_MAX, [&](size_t n) { passed.push_back(n); });
    ASSERT_TRUE(pieces.ok()) << pieces.error().one_line();
    EXPECT_EQ(pieces->cost, whole->cost);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(pieces->values[i], whole->values[i]) << names[i];
    EXPECT_EQ(pieces->strings.has_value(), whole->strings.has_value());
    if (whole->strings) { EXPECT_EQ(pieces->strings->to_json(), whole->strings->to_json()); }
    ASSERT_GT(passed.size(), 2u);
    EXPECT_TRUE(std::is_sorted(passed.begin(), passed.end()));
    EXPECT_EQ(passed.back(), text.size());
    // Refused for its cost before its end, with the typed cause.
    auto costly = parse_json_members(text, names, path, {}, whole->cost / 2, [&](size_t n) {
      EXPECT_LT(n, text.size());
    });
    ASSERT_FALSE(costly.ok());
    EXPECT_TRUE(costly.error().find<JsonTooCostly>());
  }
}

// A text whose values would cost more than the bound is refused, the quick
// way and the thorough one alike (a nesting at the limit takes the thorough
// one); a member not asked for costs nothing when read quickly.
TEST(JsonParse, MembersThatWouldCostMoreThanTheBoundAreRefused) {
  const std::vector<std::string_view> names = {"method", "params"};
  const std::vector<std::string_view> path = {"params", "update"};
  const std::string tree = R"({"method":"m","params":{"a":[1,2.5,null,true,{"b":"cc"}],"k\u00e9y":"v"}})";
  const std::string strings = R"({"method":"m","params":{"update":{"k":"vvvv","o":{"p":"q"}}}})";
  const std::string deep = R"({"method":"m","params":{"a":[1,{"b":"cc"}]},"d":)" + nested(kJsonNestingLimit - 1) + "}";
  for (const std::string& text : {tree, strings, deep}) {
    SCOPED_TRACE(text);
    auto free = parse_json_members(text, names, path);
    ASSERT_TRUE(free.ok());
    const size_t cost = free->cost;
    EXPECT_GT(cost, 2 * kJsonValueCost);
    auto at = parse_json_members(text, names, path, {}, cost);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(at->cost, cost);
    EXPECT_EQ(at->values[1], free->values[1]);
    auto past = parse_json_members(text, names, path, {}, cost - 1);
    ASSERT_FALSE(past.ok());
    EXPECT_NE(past.error().message().find("cost more than"), std::string::npos) << past.error().message();
  }
  auto skipped = parse_json_members(R"({"junk":[)" + repeat("{},", 1000) + R"({}],"method":"m"})", names, path, {},
                                    10 * kJsonValueCost);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->values[0], "m");
}

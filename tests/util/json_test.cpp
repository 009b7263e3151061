/*
 * Checks the JSON helpers together: writing and reading text, bounding the written length,
 * releasing values, lookups that give none instead of throwing, and reading only chosen members of
 * an object. The faster ways are held to the slower ones: parse_json_quick and parse_json_members
 * are compared with Json::parse, and reading in pieces with reading whole. parse_json_members can
 * give one member as strings outside the tree, so the tests put it back before comparing, and it
 * can refuse a text once its values cost more than a bound.
 */
#include "util/json.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

using namespace korvane;

TEST(JsonText, CompactWithMembersInByteOrderAtEveryDepth) {
  Json v = parse_json(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null},"_":"é","Z":true})").value();
  // Order goes by byte value: Z is 0x5A, _ is 0x5F and a is 0x61, so upper case comes before the
  // underscore and lower case after it. The nested objects follow the same rule, with B before z.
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
  // Two bad bytes in a row give two U+FFFD, not one for the run, and the lone lead byte \xc3 at
  // the end gives a third. Keys are treated like values.
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":1,\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\"}");
  EXPECT_TRUE(parse_json(out).ok());
}

TEST(JsonParse, RejectsWhatIsNotOneWholeDocument) {
  for (std::string bad : {"", "{", "{} x", "[1,]", "{\"a\":1,}", "nul", "\"\xff\""}) {
    auto r = parse_json(bad);
    EXPECT_FALSE(r.ok()) << bad;
    // The error is read only on failure, so a text that is accepted by mistake is reported without
    // calling error() on a good result.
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
  // One wrapping array plus limit - 1 levels is exactly the limit, twice over side by side. A
  // reader that counted containers opened so far, rather than those still open, would refuse this.
  EXPECT_TRUE(parse_json("[" + arrays(kJsonNestingLimit - 1) + "," + objects(kJsonNestingLimit - 1) + "]").ok());
  // The first depth tests the exact edge. At the second, a reader that recursed once per level
  // before checking would go 100000 calls deep.
  for (int depth : {kJsonNestingLimit + 1, 100000}) {
    SCOPED_TRACE(depth);
    EXPECT_FALSE(parse_json(arrays(depth)).ok());
    EXPECT_FALSE(parse_json(objects(depth)).ok());
    EXPECT_FALSE(parse_json(R"({"params":{"update":)" + objects(depth) + "}}").ok());
    EXPECT_FALSE(parse_json("[" + arrays(depth - 1) + "," + objects(2) + "]").ok());
  }
}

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
    // The limit is in characters, not bytes, so the written text is measured the same way: é
    // counts as one although it takes two bytes.
    const std::size_t chars = count_chars(to_json_text(v));
    SCOPED_TRACE(to_json_text(v));
    // Going from 0 to 400 past the true length covers limits on both sides of it. Only a yes is
    // checked, because the bound may overstate: a no for a text that would have fitted is allowed.
    for (std::size_t limit = 0; limit <= chars + 400; ++limit) {
      if (json_text_chars_at_most(v, limit)) { EXPECT_LE(chars, limit); }
    }
  }
  // Escapes at their longest are bounded exactly; a small input well inside a
  // generous limit is seen to fit.
  EXPECT_TRUE(json_text_chars_at_most(Json(std::string(10, '\x01')), 62));
  EXPECT_FALSE(json_text_chars_at_most(Json(std::string(10, '\x01')), 61));
  // values[13] is the object with path and limit; adding entries before it in the list shifts this
  // index.
  EXPECT_TRUE(json_text_chars_at_most(values[13], 4000));
}

TEST(JsonRelease, LeavesNullAndCopesWithTheDeepestValueRead) {
  // Objects and arrays in turn, as deep as the readers take.
  std::string deep;
  // Even i opens an object and odd i an array. The closing loop runs i downwards with the same
  // test, so the brackets match whatever the limit is.
  for (int i = 0; i < kJsonNestingLimit; ++i) deep += i % 2 ? "[" : R"({"a":)";
  deep += "\"leaf\"";
  for (int i = kJsonNestingLimit - 1; i >= 0; --i) deep += i % 2 ? "]" : "}";
  for (const std::string& text : {deep, std::string(R"([1,"two",{"3":[4,{"5":null}]},[],{}])"), std::string("\"s\"")}) {
    Json value = parse_json(text).value();
    release_json(value);
    EXPECT_TRUE(value.is_null());
  }
}

TEST(JsonLookup, NeverThrowsOnMissingMembersOrWrongTypes) {
  // u is 2^64 - 1, which fits uint64 but not int64, and i is negative, which fits int64 but not
  // uint64. Each one therefore tests the range check of the other integer lookup.
  Json v = parse_json(R"({"s":"x","b":true,"i":-3,"u":18446744073709551615,"f":1.5,"n":null,"o":{}})").value();
  EXPECT_EQ(json_string(v, "s"), "x");
  EXPECT_EQ(json_bool(v, "b"), true);
  EXPECT_EQ(json_int(v, "i"), -3);
  EXPECT_EQ(json_uint(v, "u"), 18446744073709551615ull);
  EXPECT_EQ(json_number(v, "f"), 1.5);
  // An integer is taken as a number, but not the other way round: json_int gives none for 1.5
  // below rather than cutting it to 1.
  EXPECT_EQ(json_number(v, "i"), -3.0);
  // json_get gives a pointer, and null means there is no such member; an empty object is still a
  // member.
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
  // From here on the kinds match, so the == at the end can't pair a signed integer with an
  // unsigned one.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // The loop tests only ia against its end, so the sizes have to be equal first or ib could
      // run past the end of b.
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
      // The bytes are compared because 0.0 == -0.0 holds and would hide a lost sign.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

// The quick reader only ever gives what nlohmann's own reader gives; what it
// declines, parse_json still reads the thorough way.
TEST(JsonParse, QuickReaderAgreesWithTheThoroughOne) {
  // The long integers sit around 2^63 and 2^64, where a reader has to change between signed,
  // unsigned and floating kinds. Others test spots where a fast reader easily differs: lone
  // surrogates, a byte order mark, raw control bytes, comments and repeated keys.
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
    // Json::parse reads nested(1000) as well, so the limit has to be worked in by hand. Index 127
    // holds the 128th opening bracket of nested(128), and the size is tested first so that this
    // index exists.
    const bool too_deep = text.size() > 255 && text[0] == '[' && text[127] == '[';
    EXPECT_EQ(combined.ok(), thorough.has_value() && !too_deep);
    if (combined.ok()) { EXPECT_TRUE(same_json(*combined, *thorough)); }
  }
  // The everyday lines take the quick road.
  EXPECT_TRUE(parse_json_quick("{\"id\":3,\"result\":{\"stopReason\":\"end_turn\"}}"));
  // The quick reader has to manage 126 levels by itself. At 127, the deepest parse_json takes, it
  // may leave the text to the thorough reader.
  EXPECT_TRUE(parse_json_quick(nested(126)));
}

// Reading members, the member at the strings path may come apart as strings;
// put back in its place it must give what the thorough reader gives, and the
// everyday small objects of strings do come apart.
TEST(JsonParse, MembersReadAsStringsGiveWhatTheWholeTextGives) {
  // Results come back in values in the order of these names, so values[1] below is params.
  const std::vector<std::string_view> names = {"method", "params"};
  const std::vector<std::string_view> path = {"params", "update"};
  const std::string chunk =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi \"there\" é"}})";
  // Eight entries come apart and nine don't, and entries of inner objects count too: an object a
  // holding b to i makes 1 + 8 = 9. When a key on the path is repeated, the last one decides, so
  // an update of strings followed by the number 2 gives a tree.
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
      // The member that came apart must be missing from params, or its content would be given
      // twice. Putting it back from to_json() lets the loop below compare full trees.
      EXPECT_FALSE(read->values[1]->contains("update"));
      (*read->values[1])["update"] = read->strings->to_json();
    }
    for (size_t i = 0; i < names.size(); ++i) {
      // With an array at the top no name can match, so no value may be given even if an object
      // inside it has such a member.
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
    // The letter c occurs in these texts only as the key outside the permitted a and b, so strings
    // are expected exactly when it is absent.
    EXPECT_EQ(limited->strings.has_value(), std::string_view(text).find('c') == std::string_view::npos);
    if (limited->strings) (*limited->values[1])["update"] = limited->strings->to_json();
    EXPECT_EQ(*limited->values[1], Json::parse(text)["params"]);
  }

  // Strings one level down, and their parts.
  auto top = parse_json_members(R"({"params":{"s":"x","u":{"k":"v"}},"method":"m"})", names, {"params"});
  ASSERT_TRUE(top.ok() && top->strings);
  // The path ends at params itself, so the whole member lies in strings and nothing is left for
  // values[1].
  EXPECT_FALSE(top->values[1]);
  EXPECT_EQ(top->strings->to_json(), Json::parse(R"({"s":"x","u":{"k":"v"}})"));
  // find() takes the index of an object's entry and a key. Index 0 is the root and also means not
  // found, which can't be confused because the root is no object's member.
  const size_t u = top->strings->find(0, "u");
  ASSERT_NE(u, 0u);
  EXPECT_EQ(top->strings->to_json(u), Json::parse(R"({"k":"v"})"));
  // The first entry of an inner object comes right after the object's own. The two lookups below
  // show that find() looks at one level only, neither down from the root nor up from u.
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
    // A text counts as readable as it stands or after utf8_lossy has replaced its bad bytes.
    // Refused has to rule out both, which is why a bad byte inside a string is only Doubtful,
    // while one after the closing brace is Refused.
    const bool read = parse_json(c.text).ok() || parse_json(utf8_lossy(c.text)).ok();
    if (c.check == JsonCheck::Refused) { EXPECT_FALSE(read); }
    // Doubtful is held to neither outcome: nesting at the limit can be read and one level more
    // can't, yet both are Doubtful.
    if (c.check == JsonCheck::Quick) { EXPECT_TRUE(parse_json_quick(c.text)); }
  }
}

// Read in pieces, a text gives the values read whole, and each piece is
// told once the reader has passed it.
TEST(JsonParse, MembersReadInPiecesGiveWhatTheWholeTextGives) {
  const std::vector<std::string_view> names = {"method", "params", "id"};
  const std::vector<std::string_view> path = {"params", "update"};
  // Three MiB, so that the reader passes the text in several steps and the callback is called
  // along the way.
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
    // The empty braces set no limit on keys and SIZE_MAX none on cost, so the callback is the only
    // difference from the reading above.
    auto pieces = parse_json_members(text, names, path, {}, SIZE_MAX, [&](size_t n) { passed.push_back(n); });
    ASSERT_TRUE(pieces.ok()) << pieces.error().one_line();
    EXPECT_EQ(pieces->cost, whole->cost);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(pieces->values[i], whole->values[i]) << names[i];
    EXPECT_EQ(pieces->strings.has_value(), whole->strings.has_value());
    if (whole->strings) { EXPECT_EQ(pieces->strings->to_json(), whole->strings->to_json()); }
    // More than two calls show that progress is told during the reading and not just at its end.
    // The callback gets the total passed so far, not the size of a piece, so the numbers rise to
    // the text's length.
    ASSERT_GT(passed.size(), 2u);
    EXPECT_TRUE(std::is_sorted(passed.begin(), passed.end()));
    EXPECT_EQ(passed.back(), text.size());
    // Refused for its cost before its end, with the typed cause.
    auto costly = parse_json_members(text, names, path, {}, whole->cost / 2, [&](size_t n) {
      // With half the cost allowed, the refusal has to come while values are being built; a call
      // with the full size would mean the text was read to its end first.
      EXPECT_LT(n, text.size());
    });
    ASSERT_FALSE(costly.ok());
    // The typed cause lets a caller tell a text that is too costly from one that is malformed
    // without searching the message.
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
  // The outer object is one level itself, so limit - 1 arrays under d reach the limit exactly and
  // the thorough reader has to do the counting.
  const std::string deep = R"({"method":"m","params":{"a":[1,{"b":"cc"}]},"d":)" + nested(kJsonNestingLimit - 1) + "}";
  for (const std::string& text : {tree, strings, deep}) {
    SCOPED_TRACE(text);
    // Reading without a bound first measures the cost. That figure then serves as the bound, which
    // must be enough, and one less must not be.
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
  // junk holds 1001 empty objects, far more than ten values' worth if they were charged, so
  // success shows that a skipped member is not counted.
  auto skipped = parse_json_members(R"({"junk":[)" + repeat("{},", 1000) + R"({}],"method":"m"})", names, path, {},
                                    10 * kJsonValueCost);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->values[0], "m");
}

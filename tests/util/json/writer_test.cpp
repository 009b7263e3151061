/*
 * Checks the text the writer gives for a Json value: compact, with members ordered by key bytes,
 * and with invalid UTF-8 replaced by U+FFFD so that the result can be parsed again. The last test
 * covers the two treatments of U+0000 and holds append_json_string to the same output as
 * to_json_text.
 */
#include "util/json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/json/parse.hpp"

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
  // \xff and \xfe each give a replacement of their own, and so does \xc3, which lacks its second
  // byte.
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":1,\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\"}");
  EXPECT_TRUE(parse_json(out).ok());
}

// What goes to the backend's database carries no U+0000 (PostgreSQL refuses
// the whole statement); agents get it escaped. Text that only looks like the
// escape is kept.
TEST(JsonText, NulIsReplacedOnlyWhereAsked) {
  // Built by length, since a "\0" literal taken as a C string would be empty.
  const std::string nul(1, '\0');
  const Json v = {
      {"k" + nul, "a" + nul + "b"}, {"list", {nul, "\\u0000", "\\" + nul, std::string("\xff") + nul}}, {"n", 1.5}};
  EXPECT_EQ(to_json_text(v),
            "{\"k\\u0000\":\"a\\u0000b\",\"list\":["
            "\"\\u0000\",\"\\\\u0000\",\"\\\\\\u0000\","
            "\"\xEF\xBF\xBD\\u0000\"],\"n\":1.5}");
  const std::string r = "\xEF\xBF\xBD";
  const std::string replaced = to_json_text(v, NulChar::kReplace);
  EXPECT_EQ(replaced, "{\"k" + r + "\":\"a" + r + "b\",\"list\":[\"" + r + "\",\"\\\\u0000\",\"\\\\" + r + "\",\"" + r +
                          r + "\"],\"n\":1.5}");
  // The six plain characters, a backslash and u0000, come back unchanged after the round trip.
  EXPECT_EQ(parse_json(replaced).value()["list"][1], "\\u0000");

  for (const Json& item : v["list"]) {
    SCOPED_TRACE(to_json_text(item));
    std::string text;
    append_json_string(text, item.get<std::string>(), NulChar::kReplace);
    EXPECT_EQ(text, to_json_text(item, NulChar::kReplace));
    text.clear();
    append_json_string(text, item.get<std::string>());
    EXPECT_EQ(text, to_json_text(item));
  }
}

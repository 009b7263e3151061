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
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":1,\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\"}");
  EXPECT_TRUE(parse_json(out).ok());
}

#include "freecad/xmlrpc.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "freecad/client.hpp"

using namespace korvane;

TEST(XmlRpcRequest, BodiesAreOneLineWithEscapedStringParams) {
  struct Case {
    std::string method;
    std::vector<std::string> params;
    std::string body;
  };
  const Case cases[] = {
      {"ping", {}, R"(<?xml version="1.0"?><methodCall><methodName>ping</methodName><params></params></methodCall>)"},
      {"list_documents",
       {},
       R"(<?xml version="1.0"?><methodCall><methodName>list_documents</methodName><params></params></methodCall>)"},
      {"execute_code",
       {"a<b & 'c'>d"},
       R"(<?xml version="1.0"?><methodCall><methodName>execute_code</methodName><params>)"
       R"(<param><value><string>a&lt;b &amp; 'c'&gt;d</string></value></param></params></methodCall>)"},
      {"m",
       {"x", ""},
       R"(<?xml version="1.0"?><methodCall><methodName>m</methodName><params>)"
       R"(<param><value><string>x</string></value></param><param><value><string></string></value></param>)"
       R"(</params></methodCall>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlrpc_request_body(c.method, c.params), c.body) << c.method;
}

TEST(XmlRpcRequest, EscapingNeverEscapesTwiceAndLeavesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"&lt;", "&amp;lt;"},
      {"<>&", "&lt;&gt;&amp;"},
      {"\"quoted\" 'apos'\n\t\x01", "\"quoted\" 'apos'\n\t\x01"},
      {"墨岫 ü", "墨岫 ü"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(XmlRpcReply, StringValuesInReplyOrder) {
  struct Case {
    std::string reply;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"<string>Part&amp;Body</string><string>A &lt;1&gt;</string>", {"Part&Body", "A <1>"}},
      {"<value><string></string></value>", {""}},
      {"<string>x", {}},
      {"<string>&amp;lt;</string>", {"&lt;"}},
      {"<string>&amp;amp;&&lt;&lt &gt</string>", {"&amp;&<&lt &gt"}},
      {"<string>&quot;q&quot; &apos;a&apos; &#65; <![CDATA[c]]></string>", {"\"q\" 'a' &#65; <![CDATA[c]]>"}},
      // Only the exact opening tag counts; untyped values are not strings.
      {"<string/><string attr=\"1\">x</string><value>untyped</value>", {}},
      // An opening tag without its close swallows nothing of the next value.
      {"<string>a<string>b</string>", {"b"}},
      {"<methodResponse><params><param><value><array><data><value><string>A</string></value>"
       "<value><struct><member><name>k</name><value><string>B</string></value></member></struct></value>"
       "</data></array></value></param></params></methodResponse>",
       {"A", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlrpc_strings(c.reply), c.values) << c.reply;
}

TEST(XmlRpcText, LongTextsOfEntitiesTakeLinearTime) {
  // 12 MB in one value: rewriting the text for every entity took seconds
  // for a quarter of it, so sixteen times as long for all of it.
  std::string value;
  for (int i = 0; i < 1000000; ++i) value += "a<b>&c";
  std::string reply = "<string>" + xml_escape(value) + "</string>";
  ASSERT_GT(reply.size(), 12'000'000u);
  auto start = std::chrono::steady_clock::now();
  auto strings = xmlrpc_strings(reply);
  auto read_in = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  std::string escaped = xml_escape(value);
  auto written_in = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_EQ(strings[0], value);
  EXPECT_EQ(escaped.size(), reply.size() - std::string("<string></string>").size());
  // Linear work on 12 MB takes a tenth of a second; the bound leaves room
  // for a loaded machine and the sanitizer build.
  EXPECT_LT(read_in, std::chrono::seconds(10));
  EXPECT_LT(written_in, std::chrono::seconds(10));
}

TEST(XmlRpcReply, FaultAnywhereFailsWithTheStringValuesAndNoCause) {
  const std::string fault =
      "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>1</int></value></member>"
      "<member><name>faultString</name><value><string>no such</string></value></member>"
      "<member><name>detail</name><value><string>method &amp; more</string></value></member>"
      "</struct></value></fault></methodResponse>";
  auto r = xmlrpc_read_reply("ping", fault);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "FreeCAD RPC ping failed: no such method & more");
  EXPECT_TRUE(r.error().causes().empty());

  auto bare = xmlrpc_read_reply("list_documents", "<fault><value><int>3</int></value></fault>");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().one_line(), "FreeCAD RPC list_documents failed: ");

  // The test is a plain substring test: neither letter case nor other tags count.
  EXPECT_TRUE(xmlrpc_read_reply("ping", "<FAULT><fault/>").ok());
  auto html = xmlrpc_read_reply("ping", "<html><body>Welcome</body></html>");
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(*html, "<html><body>Welcome</body></html>");
}

TEST(FreecadResponse, StatusDecidesBeforeTheBodyIsRead) {
  const std::string fault = "<fault><string>boom</string></fault>";
  struct Case {
    long status;
    std::string body;
    bool ok;
    std::string error_has;
  };
  const Case cases[] = {
      {200, fault, false, "FreeCAD RPC ping failed: boom"},
      {500, fault, false, "500"},
      {401, "", false, "401"},
      {599, "<string>x</string>", false, "599"},
      {302, "", true, ""},
      {204, "", true, ""},
      {600, "ok", true, ""},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    auto r = freecad_read_response("ping", response);
    EXPECT_EQ(r.ok(), c.ok) << c.status;
    if (!r.ok()) {
      EXPECT_NE(r.error().one_line().find(c.error_has), std::string::npos) << r.error().one_line();
      if (c.status >= 400) {
        EXPECT_EQ(r.error().one_line().find("FreeCAD RPC"), std::string::npos);
      }
    }
  }
}

TEST(FreecadResponse, BodyThatBrokeOffIsAnErrorNotAShortReply) {
  HttpResponse response;
  response.status = 200;
  response.body = "<methodResponse><params><param><value><str";
  response.body_error = Error("error decoding response body");
  EXPECT_FALSE(freecad_read_response("ping", response).ok());
  // A refused status wins: its body is never looked at.
  response.status = 503;
  auto r = freecad_read_response("ping", response);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().one_line().find("503"), std::string::npos);
}

TEST(FreecadResponse, InvalidUtf8BecomesReplacementCharacters) {
  HttpResponse response;
  response.status = 200;
  response.body = "<string>a\xFF</string>";
  auto r = freecad_read_response("list_documents", response);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "<string>a\xEF\xBF\xBD</string>");
}

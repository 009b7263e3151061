/*
 * Checks the FreeCAD RPC client in three steps: the client value as built, the HTTP request made
 * from it, and whole calls over a local connection. freecad_rpc_client makes the value that the
 * other functions take, and block_on runs their tasks to the end. FakeFreecad is set up with JSON
 * before a call and lists the requests it received afterwards, so both directions can be compared.
 */
#include "freecad/client.hpp"

#include <gtest/gtest.h>

#include "fake_freecad.hpp"
#include "freecad/xmlrpc.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
using korvane::testing::FakeFreecad;

namespace {

// Compares names exactly, case included, and returns the first match. A missing header gives
// nullopt, which stays distinct from a header with an empty value.
std::optional<std::string> header(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace

TEST(FreecadClientBuild, TrailingSlashesGoAndNothingElseChanges) {
  // Only slashes at the very end go. In the fourth row the last character is a blank, so the slash
  // before it stays, and so do the blanks around the URL.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9875", "http://127.0.0.1:9875"},
      {"http://127.0.0.1:9875/", "http://127.0.0.1:9875"},
      {"http://127.0.0.1:9875///", "http://127.0.0.1:9875"},
      {" http://h:1/x/ ", " http://h:1/x/ "},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    auto c = freecad_rpc_client(in, std::nullopt);
    EXPECT_EQ(c.rpc_url, out) << in;
    EXPECT_FALSE(c.launch.has_value());
    EXPECT_EQ(c.timeout, std::chrono::seconds(30));
  }
}

TEST(FreecadRequest, PostsXmlWithTheTokenOnlyWhenGiven) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> authorization;
  };
  // An empty token still counts as given: it yields "Bearer " with nothing after it, while nullopt
  // yields no Authorization header.
  const Case cases[] = {{std::nullopt, std::nullopt}, {"s3cret", "Bearer s3cret"}, {"", "Bearer "}};
  for (const auto& c : cases) {
    // Building the client keeps the blank and the tab around this URL; they must be gone once the
    // request is made.
    auto r = freecad_request(freecad_rpc_client(" http://127.0.0.1:9875\t", c.token), "ping", {});
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->url, "http://127.0.0.1:9875");
    EXPECT_EQ(header(*r, "Content-Type"), "text/xml");
    EXPECT_EQ(header(*r, "Authorization"), c.authorization);
    EXPECT_FALSE(r->user_agent);
    EXPECT_EQ(r->timeout, std::chrono::seconds(30));
  }
}

TEST(FreecadRequest, UnusableUrlOrTokenIsAnErrorBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    std::optional<std::string> token;
  };
  // The URLs fail for a blank inside, a missing scheme, backslashes, a missing host, a port above
  // 65535 or a scheme other than HTTP. The last token is built with its length of 6, since a plain
  // literal would end at the NUL and leave just "tok".
  const Case cases[] = {
      {"not a url", std::nullopt},
      {"http://127.0.0.1:9875/a b", std::nullopt},
      {"127.0.0.1:9875", std::nullopt},
      {"http:\\\\127.0.0.1:9875", std::nullopt},
      {"http://", std::nullopt},
      {"http://:9875", std::nullopt},
      {"http://127.0.0.1:70000", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"gopher://127.0.0.1:9875", std::nullopt},
      // A line break in the token would smuggle in headers of its own.
      {"http://127.0.0.1:9875", "tok\r\nX-Injected: 1"},
      {"http://127.0.0.1:9875", std::string("tok\0en", 6)},
  };
  for (const auto& c : cases) {
    auto r = freecad_request(freecad_rpc_client(c.url, c.token), "ping", {});
    EXPECT_FALSE(r.ok()) << c.url;
  }
}

TEST(FreecadOverHttp, PingAndListDocumentsOnTheWire) {
  FakeFreecad fake(Json{{"documents", {"Part&Body", "A <1>"}}});
  auto client = freecad_rpc_client(fake.url() + "/", "tok");
  // One coroutine awaits both calls in turn, so the ping is the first request recorded. The lambda
  // captures by reference, and its closure lives until the end of this full expression, by which
  // time block_on has returned the results.
  auto [pinged, docs] = block_on([&]() -> Task<std::pair<bool, Result<std::vector<std::string>>>> {
    bool p = co_await freecad_ping(client);
    auto d = co_await freecad_list_documents(client);
    co_return std::make_pair(p, std::move(d));
  }());
  EXPECT_TRUE(pinged);
  ASSERT_TRUE(docs.ok()) << docs.error().one_line();
  EXPECT_EQ(*docs, (std::vector<std::string>{"Part&Body", "A <1>"}));

  auto requests = fake.requests();
  // The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"],
            R"(<?xml version="1.0"?><methodCall><methodName>ping</methodName><params></params></methodCall>)");
  EXPECT_EQ(requests[1]["body"],
            R"(<?xml version="1.0"?><methodCall><methodName>list_documents</methodName><params></params></methodCall>)");
  for (const auto& r : requests) {
    // The slash added to the URL above was dropped by the client, yet the request line needs a
    // path, so the server still sees "/".
    EXPECT_EQ(r["path"], "/");
    EXPECT_EQ(r["headers"]["content-type"], "text/xml");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer tok");
    EXPECT_FALSE(r["headers"].contains("user-agent"));
  }
}

TEST(FreecadOverHttp, CodeParameterArrivesIntact) {
  FakeFreecad fake;
  const std::string code = "if a < b and c > d: print('x & y')";
  // The code holds the characters that XML reserves. Its length is 34, so the reply must read "ran
  // 34 characters"; an entity left undecoded would raise that count.
  auto reply = block_on(freecad_call(freecad_rpc_client(fake.url(), std::nullopt), "execute_code", {code}));
  ASSERT_TRUE(reply.ok()) << reply.error().one_line();
  // The real XML-RPC server decoded the escaped parameter back to the code.
  EXPECT_EQ(xmlrpc_strings(*reply), (std::vector<std::string>{"ran " + std::to_string(code.size()) + " characters"}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
}

TEST(FreecadOverHttp, RepliesThatFailThePing) {
  const std::string fault =
      "<?xml version='1.0'?><methodResponse><fault><value><struct><member><name>faultString</name>"
      "<value><string>not allowed</string></value></member></struct></value></fault></methodResponse>";
  struct Case {
    Json raw;
    bool ping;
    std::string error_has;
  };
  // A fault fails the ping even with status 200, and with status 500 the error has to contain the
  // status. A page that is no XML-RPC reply, or a redirect with an empty body, still counts as an
  // answer, and listing the documents succeeds there too.
  const Case cases[] = {
      {{{"status", 200}, {"body", fault}}, false, "FreeCAD RPC list_documents failed: not allowed"},
      {{{"status", 500}, {"body", fault}}, false, "500"},
      {{{"status", 401}, {"body", ""}}, false, "401"},
      {{{"status", 200}, {"body", "<html><p>another server</p></html>"}}, true, ""},
      {{{"status", 302}, {"body", ""}}, true, ""},
  };
  Json paths = Json::object();
  // Each case gets a path of its own, "/case0" onwards, so one server can give all the replies.
  for (size_t i = 0; i < std::size(cases); ++i) paths["/case" + std::to_string(i)] = cases[i].raw;
  FakeFreecad fake(Json{{"paths", paths}});
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto client = freecad_rpc_client(fake.url() + "/case" + std::to_string(i), std::nullopt);
    EXPECT_EQ(block_on(freecad_ping(client)), c.ping) << c.raw.dump();
    auto docs = block_on(freecad_list_documents(client));
    EXPECT_EQ(docs.ok(), c.ping);
    if (!docs.ok()) {
      EXPECT_NE(docs.error().one_line().find(c.error_has), std::string::npos) << docs.error().one_line();
    }
  }
}

TEST(FreecadOverHttp, NoServerOrASilentOneIsNotAnAnswer) {
  korvane::testing::ReservedPort reserved;
  auto nobody = freecad_rpc_client(reserved.url(), std::nullopt);
  EXPECT_FALSE(block_on(freecad_ping(nobody)));
  EXPECT_FALSE(block_on(freecad_list_documents(nobody)).ok());

  FakeFreecad slow(Json{{"paths", {{"/slow", {{"delay", 3}, {"body", "<string>late</string>"}}}}}});
  auto client = freecad_rpc_client(slow.url() + "/slow", std::nullopt);
  // The timeout is read from the client at each call, so it can be changed after building. The
  // limit of two seconds below lies well above these 300 ms and well below the default of 30
  // seconds, so it shows which timeout was in force.
  client.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(block_on(freecad_ping(client)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(FreecadOverHttp, LongRepliesReadFastAndOversizedOnesAreRefused) {
  std::string entities;
  // Each entity takes four bytes, so this is 3,000,000 bytes of text that must decode to 750,000
  // characters.
  for (int i = 0; i < 750000; ++i) entities += "&lt;";
  const std::string reply = "<methodResponse><params><param><value><array><data><value><string>" + entities +
                            "</string></value></data></array></value></param></params></methodResponse>";
  // Sent 65 times, this makes 65 MiB, just one step past the limit of 64 MiB.
  const std::string mib(1024 * 1024, 'x');
  FakeFreecad fake(Json{{"paths",
                         {{"/entities", {{"body", reply}}},
                          {"/announced", {{"body", mib}, {"repeat", 65}}},
                          {"/streamed", {{"body", mib}, {"repeat", 65}, {"no_length", true}}}}}});

  auto start = std::chrono::steady_clock::now();
  auto docs = block_on(freecad_list_documents(freecad_rpc_client(fake.url() + "/entities", std::nullopt)));
  // Seconds per megabyte before the reading was linear.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(docs.ok()) << docs.error().one_line();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0], std::string(750000, '<'));

  // Refused whether the size is announced or only shows while it arrives.
  for (const char* path : {"/announced", "/streamed"}) {
    auto client = freecad_rpc_client(fake.url() + path, std::nullopt);
    auto big = block_on(freecad_list_documents(client));
    ASSERT_FALSE(big.ok()) << path;
    EXPECT_EQ(big.error().one_line(), "FreeCAD RPC list_documents: the reply is larger than 64 MiB") << path;
    // The ping fails here although it accepts a page from another server: a reply over the limit
    // is an error whatever it contains.
    EXPECT_FALSE(block_on(freecad_ping(client))) << path;
  }
}

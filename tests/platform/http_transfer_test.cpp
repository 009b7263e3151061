// One transfer's rules, through real sockets: a request whose connection
// breaks before the reply is not sent again, and redirects are followed only
// where the new place gets the same request.
#include <gtest/gtest.h>

#include "../supabase/fake_backend.hpp"
#include "../support/text_source.hpp"
#include "platform/http.hpp"
#include "util/async/block_on.hpp"

using namespace korvane;
using korvane::testing::FakeBackend;
using korvane::testing::TextSource;

namespace {

// A held body lies in the request as a string, a streamed one is read from a source while it is
// sent. They are separate cases because sending a request a second time needs the source to be
// read again.
enum class Body { kNone, kHeld, kStreamed };

// The Content-Type header is added only when there is a body.
HttpRequest request_to(const std::string& url, const std::string& method, Body body, const std::string& text) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  if (body == Body::kHeld) r.body = text;
  if (body == Body::kStreamed) r.body_source = std::make_shared<TextSource>(text);
  if (body != Body::kNone) r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

// Larger than one read of a streamed body, and not a multiple of it.
std::string long_body() {
  std::string s;
  while (s.size() < 100000) s += "line " + std::to_string(s.size()) + "\n";
  return s;
}

}  // namespace

TEST(SentOnce, RequestWhoseReusedConnectionBreaksArrivesOnceAndFails) {
  struct Case {
    const char* what;
    std::string method;
    Body body;
    bool redirected;  // sent there by a 307 first, which allows one send more
  };
  const Case cases[] = {
      {"GET", "GET", Body::kNone, false},
      {"POST held", "POST", Body::kHeld, false},
      {"POST streamed", "POST", Body::kStreamed, false},
      {"POST streamed after a 307", "POST", Body::kStreamed, true},
  };
  FakeBackend fake(Json::object());
  fake.script(Json{{"path", "/warm"}, {"times", nullptr}, {"body", "ok"}});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts below are per case, such as exactly two requests to /warm, so requests of the
    // case before must not be in the record.
    fake.reset();
    // A new path for each case keeps a reply that was scripted earlier but not used from answering
    // this one.
    const std::string path = "/broken-" + std::to_string(n++);
    // Taken only by a request on a connection that carried one before:
    // libcurl never resends the first request of a connection.
    fake.script(Json{{"path", path}, {"reset", "reused"}, {"status", 200}});
    // Asked for only by the redirected case; the others go to path directly.
    fake.script(Json{{"path", path + "-first"}, {"status", 307}, {"headers", {{"Location", path}}}});
    const std::string body = long_body();
    const std::string first = c.redirected ? path + "-first" : path;
    auto [broken, after] = block_on([&]() -> Task<std::pair<Result<HttpResponse>, Result<HttpResponse>>> {
      // The order matters. The first warm-up leaves an open connection behind, the request under
      // test reuses it and has it reset, and the second warm-up shows that the client can still
      // send.
      HttpRequest warm;
      warm.url = fake.url + "/warm";
      co_await http_send(warm);
      auto broken = co_await http_send(request_to(fake.url + first, c.method, c.body, body));
      auto after = co_await http_send(warm);
      co_return std::make_pair(std::move(broken), std::move(after));
    }());

    ASSERT_FALSE(broken.ok());
    // The error names the URL that was first asked for, even when the break came after the
    // redirect: the last case fails at /broken-3 but reports /broken-3-first.
    EXPECT_EQ(broken.error().one_line(), "error sending request for url (" + fake.url + first +
                                             "): the connection broke before the reply; the request is not sent "
                                             "again, as the server may have applied it: Recv failure: Connection "
                                             "reset by peer");
    Json copies = fake.requests_to(path);
    // A silent second attempt on a new connection would show up here as two copies.
    ASSERT_EQ(copies.size(), 1u) << copies.dump();
    EXPECT_TRUE(copies[0]["reused"].get<bool>());
    EXPECT_EQ(copies[0]["method"], c.method);
    // The body arrived whole although no reply came back, which is why the server may already have
    // acted on the request.
    EXPECT_EQ(copies[0]["body"], c.body == Body::kNone ? "" : body);
    EXPECT_EQ(fake.requests_to(path + "-first").size(), c.redirected ? 1u : 0u);
    // The transport stays usable, and the warm-up's connection was kept.
    ASSERT_TRUE(after.ok()) << after.error().one_line();
    EXPECT_EQ(after->body, "ok");
    Json warm = fake.requests_to("/warm");
    ASSERT_EQ(warm.size(), 2u);
    // Equal connection numbers show that the request travelled on the warm-up's connection and not
    // on another one that happened to be open.
    EXPECT_EQ(warm[0]["connection"], copies[0]["connection"]);
  }
}

TEST(Redirects, FollowedOnlyWhereTheNewPlaceGetsTheSameRequest) {
  struct Case {
    const char* what;
    std::string method;
    Body body;
    int status;
    bool followed;
  };
  // A 307 or 308 keeps method and body, so it is followed for POST as well. After a 301, 302 or
  // 303 a client may change the method to GET, so these are followed only for GET, where nothing
  // would change. A 300 is not followed even for GET.
  const Case cases[] = {
      {"GET 301", "GET", Body::kNone, 301, true},
      {"GET 302", "GET", Body::kNone, 302, true},
      {"GET 303", "GET", Body::kNone, 303, true},
      {"GET 307", "GET", Body::kNone, 307, true},
      {"POST held 301", "POST", Body::kHeld, 301, false},
      {"POST held 302", "POST", Body::kHeld, 302, false},
      {"POST held 303", "POST", Body::kHeld, 303, false},
      {"POST streamed 302", "POST", Body::kStreamed, 302, false},
      {"DELETE 301", "DELETE", Body::kNone, 301, false},
      {"GET 300", "GET", Body::kNone, 300, false},
      {"POST held 307", "POST", Body::kHeld, 307, true},
      {"POST held 308", "POST", Body::kHeld, 308, true},
      {"POST streamed 307", "POST", Body::kStreamed, 307, true},
      {"POST streamed 308", "POST", Body::kStreamed, 308, true},
  };
  FakeBackend fake(Json::object());
  const std::string body = long_body();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.reset();
    const std::string from = "/from-" + std::to_string(n);
    const std::string to = "/to-" + std::to_string(n++);
    // The Location is a bare path, so following it means resolving it against the URL of the
    // request. The error text further down quotes it as it was sent.
    fake.script(Json{{"path", from}, {"status", c.status}, {"headers", {{"Location", to}}}, {"body", "moved"}});
    fake.script(Json{{"path", to}, {"status", 200}, {"body", "arrived"}});
    HttpRequest request = request_to(fake.url + from, c.method, c.body, body);
    // Held bodies take the blocking entry point and the others the awaitable one, so the same
    // rules are checked through both.
    Result<HttpResponse> reply = c.body == Body::kHeld ? http_send_blocking(request) : block_on(http_send(request));

    Json at_new_place = fake.requests_to(to);
    ASSERT_EQ(fake.requests_to(from).size(), 1u);
    if (c.followed) {
      ASSERT_TRUE(reply.ok()) << reply.error().one_line();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "arrived");
      // The new place must get the full text once. A streamed source has to start again from its
      // beginning for this, as one left where the first send stopped would deliver a short or
      // empty body.
      ASSERT_EQ(at_new_place.size(), 1u);
      EXPECT_EQ(at_new_place[0]["method"], c.method);
      EXPECT_EQ(at_new_place[0]["body"], c.body == Body::kNone ? "" : body);
    } else {
      // A redirect that is not followed is an error, not a reply: the caller does not get status
      // 301 with the body "moved".
      ASSERT_FALSE(reply.ok()) << reply->status;
      const std::string with_body = c.body == Body::kNone ? "" : " with a body";
      // For "POST held 301", the fifth case, the text ends in "redirect 301 to /to-4 not followed
      // for POST with a body"; for DELETE it ends after the method.
      EXPECT_EQ(reply.error().one_line(), "error sending request for url (" + fake.url + from + "): redirect " +
                                              std::to_string(c.status) + " to " + to + " not followed for " +
                                              c.method + with_body);
      EXPECT_TRUE(at_new_place.empty()) << at_new_place.dump();
    }
  }
}

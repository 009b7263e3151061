// The HTTP transport itself, through real sockets: tunnels through a proxy
// that fail, calls abandoned by their caller, the descriptors it opens,
// requests whose connection breaks before the reply, and redirects.
#include "platform/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "../support/http_settings.hpp"
#include "../support/temp_dir.hpp"
#include "../supabase/fake_backend.hpp"
#include "fake_proxy.hpp"
#include "supabase/client.hpp"

using namespace korvane;
using namespace boost::asio::experimental::awaitable_operators;
using korvane::testing::FakeBackend;
using korvane::testing::FakeProxy;
using korvane::testing::ScopedHttpSettings;

namespace {

std::shared_ptr<SupabaseClient> client_for(const std::string& base_url, std::chrono::milliseconds timeout) {
  AuthSession session{"access", "refresh", std::chrono::steady_clock::now() + std::chrono::hours(1)};
  return std::make_shared<SupabaseClient>(base_url, "pk", "w@example.test", "pw", "user-1", session, timeout);
}

std::string failure(const Status& s) { return s.ok() ? "(succeeded)" : s.error().one_line(); }

Json held_requests(const FakeBackend& fake, const std::string& path) { return fake.requests_to(path); }

// Until the fake has seen `n` requests to `path`, at most a minute.
Task<void> until_seen(const FakeBackend& fake, const std::string& path, size_t n) {
  for (int i = 0; i < 6000 && held_requests(fake, path).size() < n; ++i) co_await sleep_for(std::chrono::milliseconds(10));
}

// A body handed over in pieces, as the event log and large uploads do.
class TextSource : public HttpBodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) const override {
    std::size_t got = std::min<std::size_t>(n, text_.size() - offset);
    std::memcpy(out, text_.data() + offset, got);
    return got;
  }

 private:
  std::string text_;
};

enum class Body { kNone, kHeld, kStreamed };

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

TEST(HttpsProxy, TunnelThatFailsIsAnErrorNeverTheProxysReply) {
  const std::string url = "https://backend.invalid";
  for (const char* mode : {"drop", "stall"}) {
    SCOPED_TRACE(mode);
    FakeProxy proxy(mode);
    HttpSettings through_proxy;
    through_proxy.proxy.https_proxy = proxy.url;
    ScopedHttpSettings settings(through_proxy);
    auto client = client_for(url, std::chrono::milliseconds(800));

    auto start = std::chrono::steady_clock::now();
    Status inserted = block_on(client->insert("job_events", Json::array({Json{{"kind", "x"}}})));
    EXPECT_EQ(failure(inserted).rfind("insert job_events: error sending request for url (" + url + "/rest/v1/job_events): ", 0),
              0u)
        << failure(inserted);
    Status uploaded = block_on(client->upload("job-artifacts", "j1/output/a.step", "model/step", "solid"));
    EXPECT_EQ(failure(uploaded).rfind("upload j1/output/a.step: error sending request for url (", 0), 0u)
        << failure(uploaded);
    // The stalled tunnel ends at the request's limit, not later.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(proxy.connects().find("CONNECT backend.invalid:443 HTTP/1.1"), std::string::npos) << proxy.connects();
  }
}

TEST(AbandonedCall, EndsItsTransferAtOnceAndHoldsNothing) {
  FakeBackend fake(Json::object());
  fake.script(Json{{"path", "/held"}, {"hold", 60}, {"times", nullptr}, {"body", "late"}});
  fake.script(Json{{"path", "/quick"}, {"times", nullptr}, {"body", "ok"}});
  HttpRequest held;
  held.url = fake.url + "/held";
  HttpRequest quick;
  quick.url = fake.url + "/quick";
  // Far more abandoned calls than any pool of threads would hold.
  constexpr int kAbandoned = 40;

  auto [ended_early, socket_flags, answered] = block_on([&]() -> Task<std::tuple<int, std::vector<int>, bool>> {
    int early = 0;
    std::vector<int> flags;
    for (int i = 0; i < kAbandoned; ++i) {
      if (i == 0) {
        // While a transfer runs, its socket is open: children must not get it.
        auto look = [&]() -> Task<void> {
          co_await until_seen(fake, "/held", 1);
          for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(entry.path(), ec);
            if (ec || target.string().rfind("socket:", 0) != 0) continue;
            flags.push_back(::fcntl(std::stoi(entry.path().filename().string()), F_GETFD));
          }
        };
        auto first = co_await (http_send(held) || look());
        if (first.index() == 0) ++early;
        continue;
      }
      // Given up on once it reached the fake.
      auto first = co_await (http_send(held) || until_seen(fake, "/held", i + 1));
      if (first.index() == 0) ++early;
    }
    auto reply = co_await http_send(quick);
    co_return std::make_tuple(early, flags, reply.ok() && reply->body == "ok");
  }());

  EXPECT_EQ(ended_early, 0);
  EXPECT_TRUE(answered);
  ASSERT_FALSE(socket_flags.empty());
  for (int f : socket_flags) EXPECT_TRUE(f & FD_CLOEXEC) << f;

  // Every abandoned call closed its connection; the fake saw each hang up
  // (within a second when the machine is not busy).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Json seen;
  for (;;) {
    seen = held_requests(fake, "/held");
    bool all = seen.size() == static_cast<size_t>(kAbandoned);
    for (const auto& r : seen) all = all && r.value("released_by", "") == "client";
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kAbandoned));
  for (const auto& r : seen) {
    EXPECT_EQ(r.value("released_by", ""), "client");
    EXPECT_LT(r["released"].get<double>() - r["time"].get<double>(), 5.0);
  }
}

TEST(AbandonedCall, EventLoopThatEndsEndsItsTransfers) {
  FakeBackend fake(Json::object());
  fake.script(Json{{"path", "/held"}, {"hold", 60}, {"times", nullptr}});
  HttpRequest held;
  held.url = fake.url + "/held";
  {
    // A caller that never returns: the loop is dropped around it.
    asio::io_context io;
    auto call = [&]() -> Task<void> { co_await http_send(held); };
    asio::co_spawn(io, call(), asio::detached);
    for (int i = 0; i < 600 && held_requests(fake, "/held").empty(); ++i) io.run_for(std::chrono::milliseconds(100));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Json seen;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = held_requests(fake, "/held");
  } while ((seen.size() != 1 || !seen[0].contains("released")) && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("released_by", ""), "client");
}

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
    fake.reset();
    const std::string path = "/broken-" + std::to_string(n++);
    // Taken only by a request on a connection that carried one before:
    // libcurl never resends the first request of a connection.
    fake.script(Json{{"path", path}, {"reset", "reused"}, {"status", 200}});
    fake.script(Json{{"path", path + "-first"}, {"status", 307}, {"headers", {{"Location", path}}}});
    const std::string body = long_body();
    const std::string first = c.redirected ? path + "-first" : path;
    auto [broken, after] = block_on([&]() -> Task<std::pair<Result<HttpResponse>, Result<HttpResponse>>> {
      HttpRequest warm;
      warm.url = fake.url + "/warm";
      co_await http_send(warm);
      auto broken = co_await http_send(request_to(fake.url + first, c.method, c.body, body));
      auto after = co_await http_send(warm);
      co_return std::make_pair(std::move(broken), std::move(after));
    }());

    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().one_line(), "error sending request for url (" + fake.url + first +
                                             "): the connection broke before the reply; the request is not sent "
                                             "again, as the server may have applied it: Recv failure: Connection "
                                             "reset by peer");
    Json copies = fake.requests_to(path);
    ASSERT_EQ(copies.size(), 1u) << copies.dump();
    EXPECT_TRUE(copies[0]["reused"].get<bool>());
    EXPECT_EQ(copies[0]["method"], c.method);
    EXPECT_EQ(copies[0]["body"], c.body == Body::kNone ? "" : body);
    EXPECT_EQ(fake.requests_to(path + "-first").size(), c.redirected ? 1u : 0u);
    // The transport stays usable, and the warm-up's connection was kept.
    ASSERT_TRUE(after.ok()) << after.error().one_line();
    EXPECT_EQ(after->body, "ok");
    Json warm = fake.requests_to("/warm");
    ASSERT_EQ(warm.size(), 2u);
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
    fake.script(Json{{"path", from}, {"status", c.status}, {"headers", {{"Location", to}}}, {"body", "moved"}});
    fake.script(Json{{"path", to}, {"status", 200}, {"body", "arrived"}});
    HttpRequest request = request_to(fake.url + from, c.method, c.body, body);
    Result<HttpResponse> reply = c.body == Body::kHeld ? http_send_blocking(request) : block_on(http_send(request));

    Json at_new_place = fake.requests_to(to);
    ASSERT_EQ(fake.requests_to(from).size(), 1u);
    if (c.followed) {
      ASSERT_TRUE(reply.ok()) << reply.error().one_line();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "arrived");
      ASSERT_EQ(at_new_place.size(), 1u);
      EXPECT_EQ(at_new_place[0]["method"], c.method);
      EXPECT_EQ(at_new_place[0]["body"], c.body == Body::kNone ? "" : body);
    } else {
      ASSERT_FALSE(reply.ok()) << reply->status;
      const std::string with_body = c.body == Body::kNone ? "" : " with a body";
      EXPECT_EQ(reply.error().one_line(), "error sending request for url (" + fake.url + from + "): redirect " +
                                              std::to_string(c.status) + " to " + to + " not followed for " +
                                              c.method + with_body);
      EXPECT_TRUE(at_new_place.empty()) << at_new_place.dump();
    }
  }
}

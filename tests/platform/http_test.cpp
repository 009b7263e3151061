// The HTTP client on its event loop, through real sockets: tunnels through a
// proxy that fail, calls abandoned by their caller, and the descriptors it
// opens.
#include "platform/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "../support/http_settings.hpp"
#include "../support/temp_dir.hpp"
#include "../support/text_source.hpp"
#include "../supabase/fake_backend.hpp"
#include "fake_proxy.hpp"
#include "supabase/client.hpp"
#include "supabase/job_events.hpp"
#include "util/async/block_on.hpp"
#include "util/async/timers.hpp"

using namespace korvane;
using namespace boost::asio::experimental::awaitable_operators;
using korvane::testing::FakeBackend;
using korvane::testing::FakeProxy;
using korvane::testing::ScopedHttpSettings;
using korvane::testing::TextSource;

namespace {

// The session is dated an hour ahead, far beyond the run of a test. The timeout is the caller's
// choice, so a test can make a stalled request end quickly.
std::shared_ptr<SupabaseClient> client_for(const std::string& base_url, std::chrono::milliseconds timeout) {
  AuthSession session{"access", "refresh", std::chrono::steady_clock::now() + std::chrono::hours(1)};
  return std::make_shared<SupabaseClient>(base_url, "pk", "w@example.test", "pw", "user-1", session, timeout);
}

// A success becomes a text of its own, so a check of the error's beginning fails with a readable
// message.
std::string failure(const Status& s) { return s.ok() ? "(succeeded)" : s.error().one_line(); }

Json held_requests(const FakeBackend& fake, const std::string& path) { return fake.requests_to(path); }

// Until the fake has seen `n` requests to `path`, at most a minute.
Task<void> until_seen(const FakeBackend& fake, const std::string& path, size_t n) {
  // 6000 rounds of 10 ms make the minute. Running out of rounds is not reported: the task just
  // returns, and callers find the shortfall in their own checks. Sleeping by co_await leaves the
  // event loop free to drive the transfer being raced.
  for (int i = 0; i < 6000 && held_requests(fake, path).size() < n; ++i) co_await sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(HttpsProxy, TunnelThatFailsIsAnErrorNeverTheProxysReply) {
  // Names under .invalid are reserved and do not resolve, so the request can get anywhere only by
  // handing the name to the proxy.
  const std::string url = "https://backend.invalid";
  for (const char* mode : {"drop", "stall"}) {
    SCOPED_TRACE(mode);
    FakeProxy proxy(mode);
    HttpSettings through_proxy;
    through_proxy.proxy.https_proxy = proxy.url;
    ScopedHttpSettings settings(through_proxy);
    auto client = client_for(url, std::chrono::milliseconds(800));

    // One clock covers both calls. With each ending at its 800 ms limit, the stalled case takes
    // about 1.6 s, which leaves room below the 5 s bound.
    auto start = std::chrono::steady_clock::now();
    Status inserted = block_on(insert_job_events(*client, std::make_shared<TextSource>(R"([{"kind":"x"}])")));
    // rfind with position 0 finds only a match at the very start, so this is a prefix check. The
    // transport's own text after the prefix is left open.
    EXPECT_EQ(failure(inserted).rfind("insert job_events: error sending request for url (" + url + "/rest/v1/job_events): ", 0),
              0u)
        << failure(inserted);
    Status uploaded = block_on(client->upload("job-artifacts", "j1/output/a.step", "model/step", "solid"));
    EXPECT_EQ(failure(uploaded).rfind("upload j1/output/a.step: error sending request for url (", 0), 0u)
        << failure(uploaded);
    // The stalled tunnel ends at the request's limit, not later.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Shows that the failure came from the tunnel: the client did reach the proxy and asked it for
    // the backend by name.
    EXPECT_NE(proxy.connects().find("CONNECT backend.invalid:443 HTTP/1.1"), std::string::npos) << proxy.connects();
  }
}

TEST(AbandonedCall, EndsItsTransferAtOnceAndHoldsNothing) {
  FakeBackend fake(Json::object());
  // The reply to /held is kept back so that a call to it is still running when its caller gives
  // up. A call that finishes first is counted in early, and the test expects none.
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
    // The fake's count runs on from the first call, so round i waits for i + 1 requests: round 1
    // for 2, round 39 for 40. Each call has thus reached the fake before it is dropped.
    for (int i = 0; i < kAbandoned; ++i) {
      if (i == 0) {
        // While a transfer runs, its socket is open: children must not get it.
        auto look = [&]() -> Task<void> {
          // Before the request has arrived there might be no socket to look at yet.
          co_await until_seen(fake, "/held", 1);
          for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            // A descriptor can be closed between the listing and this read, so an error skips the
            // entry instead of throwing. Links of sockets read "socket:[...]", which tells them
            // from files and pipes.
            std::error_code ec;
            auto target = std::filesystem::read_symlink(entry.path(), ec);
            if (ec || target.string().rfind("socket:", 0) != 0) continue;
            flags.push_back(::fcntl(std::stoi(entry.path().filename().string()), F_GETFD));
          }
        };
        // The operator || ends when one side finishes and cancels the other. Index 0 would mean
        // that http_send finished first; index 1 means that the look was done and the transfer was
        // abandoned.
        auto first = co_await (http_send(held) || look());
        if (first.index() == 0) ++early;
        continue;
      }
      // Given up on once it reached the fake.
      auto first = co_await (http_send(held) || until_seen(fake, "/held", i + 1));
      if (first.index() == 0) ++early;
    }
    // A call made after all the abandoned ones must still get through, which it would not if they
    // kept hold of something it needs.
    auto reply = co_await http_send(quick);
    co_return std::make_tuple(early, flags, reply.ok() && reply->body == "ok");
  }());

  EXPECT_EQ(ended_early, 0);
  EXPECT_TRUE(answered);
  // Without this, finding no socket at all would let the flag check below pass with nothing
  // checked.
  ASSERT_FALSE(socket_flags.empty());
  for (int f : socket_flags) EXPECT_TRUE(f & FD_CLOEXEC) << f;

  // Every abandoned call closed its connection; the fake saw each hang up
  // (within a second when the machine is not busy).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Json seen;
  // Hang-ups reach the fake with some delay, so its record is polled. The size is compared as well
  // because an empty record would otherwise count as all released. After the deadline the loop
  // just stops, and the assertions below report what is missing.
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
    // Both times come from the fake's record, so the polling above does not lengthen the
    // difference.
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
    // Drives the loop in slices of 100 ms, for a minute at most, until the request has arrived.
    // Leaving the block then destroys io with the call still suspended in http_send, so the
    // transfer has to be ended by that destruction and not by a further turn of the loop.
    for (int i = 0; i < 600 && held_requests(fake, "/held").empty(); ++i) io.run_for(std::chrono::milliseconds(100));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Json seen;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The size is tested before seen[0] is touched, as the record may still be empty.
    seen = held_requests(fake, "/held");
  } while ((seen.size() != 1 || !seen[0].contains("released")) && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("released_by", ""), "client");
}

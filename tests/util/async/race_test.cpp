#include "util/async/race.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "util/async/block_on.hpp"
#include "util/async/cancellation.hpp"
#include "util/async/channel.hpp"
#include "util/async/join_handle.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/timers.hpp"

using namespace korvane;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(Race, LosingWaitIsAbandoned) {
  // A channel receive raced against a short sleep: the sleep wins and the
  // receive is cancelled rather than left waiting.
  auto which = block_on([]() -> Task<size_t> {
    auto [tx, rx] = make_channel<int>();
    auto r = co_await (rx.recv() || sleep_for(10ms));
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
}

TEST(Race, TokenWaitRacedAgainstTimer) {
  CancellationToken tok;
  auto which = block_on([&]() -> Task<size_t> {
    auto ex = co_await asio::this_coro::executor;
    std::thread t([&, ex] {
      std::this_thread::sleep_for(10ms);
      asio::post(ex, [&] { tok.cancel(); });
    });
    auto r = co_await (tok.cancelled() || sleep_for(5s));
    t.join();
    co_return r.index();
  }());
  EXPECT_EQ(which, 0u);
}

// A wait that loses a race ends quietly when asked to, and by an exception
// otherwise; either way it is over when the race is.
TEST(Race, LosersEndQuietlyWhenAskedTo) {
  struct Case {
    const char* name;
    std::function<Task<void>(OnCancel)> wait;
  };
  auto [tx, rx] = make_channel<int>();
  auto [otx, orx] = make_oneshot<int>();
  CancellationToken token;
  const auto far = std::chrono::steady_clock::now() + 1h;
  const Case cases[] = {
      {"channel", [&](OnCancel c) { return rx.ready(c); }},
      {"oneshot", [&](OnCancel c) { return orx.wait(c); }},
      {"token", [&](OnCancel c) { return token.cancelled(c); }},
      {"sleep", [&](OnCancel c) { return sleep_until(far, c); }},
  };
  for (const Case& c : cases) {
    for (OnCancel on_cancel : {OnCancel::Return, OnCancel::Throw}) {
      SCOPED_TRACE(std::string(c.name) + (on_cancel == OnCancel::Return ? " quiet" : " throwing"));
      std::string ended = "not at all";
      block_on([&]() -> Task<void> {
        auto loser = [&]() -> Task<void> {
          try {
            co_await c.wait(on_cancel);
            ended = "returned";
          } catch (const boost::system::system_error&) {
            ended = "threw";
          }
        };
        auto r = co_await (loser() || sleep_for(5ms));
        EXPECT_EQ(r.index(), 1u);
      }());
      EXPECT_EQ(ended, on_cancel == OnCancel::Return ? "returned" : "threw");
    }
  }
}

// A loop around quiet waits, cancelled from outside, ends at its next wait
// instead of taking the quiet end for an event and racing again.
TEST(Race, QuietLosersLeaveTheCancellationToTheRacer) {
  int passes = 0;
  block_on([&]() -> Task<void> {
    auto [tx, rx] = make_channel<int>();
    const auto far = std::chrono::steady_clock::now() + 1h;
    auto h = spawn_task(co_await asio::this_coro::executor, [&]() -> Task<void> {
      for (;;) {
        co_await (rx.ready(OnCancel::Return) || sleep_until(far, OnCancel::Return));
        ++passes;
      }
    }());
    co_await sleep_for(5ms);
    h.cancel();
    co_await h.join();
  }());
  EXPECT_EQ(passes, 1);
}

TEST(Race, NonConsumingWaitsLoseNoValue) {
  // Both sides are ready in the same turn: whichever wins, the values stay
  // in their channels and are all taken afterwards.
  auto taken = block_on([]() -> Task<std::vector<int>> {
    auto [tx_a, rx_a] = make_channel<int>();
    auto [tx_b, rx_b] = make_channel<int>();
    auto [otx, orx] = make_oneshot<int>();
    std::vector<int> out;
    for (int round = 0; round < 50; ++round) {
      tx_a.send(round);
      tx_b.send(1000 + round);
      co_await (rx_a.ready() || rx_b.ready());
      while (auto v = rx_a.try_recv()) out.push_back(*v);
      while (auto v = rx_b.try_recv()) out.push_back(*v);
    }
    otx.send(7);
    co_await (orx.wait() || rx_a.ready());
    out.push_back(orx.take().value_or(-1));
    co_return out;
  }());
  EXPECT_EQ(taken.size(), 101u);
  EXPECT_EQ(taken.back(), 7);
}

namespace {
Task<int> value_after(std::chrono::milliseconds delay, int value, bool& ended) {
  co_await sleep_for(delay);
  ended = true;
  co_return value;
}
Task<void> done_after(std::chrono::milliseconds delay, bool& ended) {
  co_await sleep_for(delay);
  ended = true;
}
}  // namespace

// A step in time gives its result; a late one gives none and is cancelled,
// never running on past the deadline. Both spellings of the limit.
TEST(Deadline, StepInTimeGivesItsResultALateOneIsCancelled) {
  struct Case {
    const char* name;
    std::chrono::milliseconds step, limit;
    bool by_time_point;
  };
  for (const Case& c : {Case{"in time, duration", 1ms, 10s, false}, Case{"in time, time point", 1ms, 10s, true},
                        Case{"late, duration", 10s, 5ms, false}, Case{"late, time point", 10s, 5ms, true}}) {
    SCOPED_TRACE(c.name);
    const bool in_time = c.step < c.limit;
    bool value_ended = false, void_ended = false;
    auto [value, void_in_time] = block_on([&]() -> Task<std::pair<std::optional<int>, bool>> {
      auto deadline = std::chrono::steady_clock::now() + c.limit;
      std::optional<int> v = c.by_time_point ? co_await with_deadline(value_after(c.step, 7, value_ended), deadline)
                                             : co_await with_deadline(value_after(c.step, 7, value_ended), c.limit);
      deadline = std::chrono::steady_clock::now() + c.limit;
      bool done = c.by_time_point ? co_await with_deadline(done_after(c.step, void_ended), deadline)
                                  : co_await with_deadline(done_after(c.step, void_ended), c.limit);
      co_return std::make_pair(v, done);
    }());
    EXPECT_EQ(value, in_time ? std::optional<int>(7) : std::nullopt);
    EXPECT_EQ(void_in_time, in_time);
    EXPECT_EQ(value_ended, in_time);
    EXPECT_EQ(void_ended, in_time);
  }
}

namespace {
Task<void> wait_bounded(CancellationToken token) { co_await with_deadline(token.cancelled(), 10s); }
Task<void> wait_raced(CancellationToken token) { co_await ends_first(token.cancelled(), sleep_for(10s)); }
}  // namespace

// Cancelling a task that waits in a race ends both sides with the plain
// cancellation its owner expects, not with an error that join reports.
TEST(Deadline, CancelledWhileRacingIsAPlainCancellation) {
  block_on([]() -> Task<void> {
    CancellationToken never;
    auto ex = co_await asio::this_coro::executor;
    JoinHandle bounded = spawn_task(ex, wait_bounded(never));
    JoinHandle raced = spawn_task(ex, wait_raced(never));
    co_await sleep_for(5ms);
    bounded.cancel();
    raced.cancel();
    co_await bounded.join();
    co_await raced.join();
  }());
}

TEST(Unless, OtherEndingFirstMakesTheResultFromItsValue) {
  auto results = block_on([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    bool ended = false;
    auto interrupt = [](int signal) { return "interrupted by " + std::to_string(signal); };
    auto [tx, rx] = make_oneshot<int>();
    tx.send(2);
    out.push_back(co_await unless(
        [](bool& e) -> Task<std::string> { co_await sleep_for(10s); e = true; co_return "done"; }(ended), rx.recv(),
        [&](std::optional<int> sig) { return interrupt(sig.value_or(0)); }));
    out.push_back(ended ? "step ran on" : "step cancelled");
    out.push_back(co_await unless([]() -> Task<std::string> { co_return "done"; }(), sleep_for(10s),
                                  [] { return std::string("timed out"); }));
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"interrupted by 2", "step cancelled", "done"}));
}

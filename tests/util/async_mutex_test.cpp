#include "util/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <vector>

#include "util/async/block_on.hpp"
#include "util/async/join_handle.hpp"
#include "util/async/race.hpp"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// Lets the loop run until `done` holds (or a bound far past what it needs).
Task<bool> settle(const std::function<bool()>& done) {
  auto ex = co_await asio::this_coro::executor;
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) co_return false;
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_return true;
}

struct Turns {
  std::vector<int> asked, got;
  int holding = 0, most_holding = 0;
};

// Asks for the lock, holds it across a turn of the loop, and lets it go.
Task<void> take_turn(AsyncMutex& m, Turns& turns, int who) {
  turns.asked.push_back(who);
  AsyncMutex::Guard guard = co_await m.lock();
  turns.got.push_back(who);
  turns.most_holding = std::max(turns.most_holding, ++turns.holding);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  --turns.holding;
}

// Whether the lock can be taken now that everyone is done with it.
Task<bool> free_again(AsyncMutex& m) {
  auto guard = co_await with_deadline(m.lock(), 60s);
  co_return guard.has_value();
}

}  // namespace

TEST(AsyncMutex, WaitersTakeTheLockOneAtATimeInTheOrderTheyAsked) {
  constexpr int kWaiters = 2000;
  AsyncMutex m;
  Turns turns;
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex::Guard first = co_await m.lock();
    std::vector<JoinHandle> waiters;
    for (int i = 0; i < kWaiters; ++i) waiters.push_back(spawn_task(ex, take_turn(m, turns, i)));
    EXPECT_TRUE(co_await settle([&] { return turns.asked.size() == kWaiters; }));
    EXPECT_TRUE(turns.got.empty());
    first.release();
    EXPECT_TRUE(co_await settle([&] { return turns.got.size() == kWaiters && turns.holding == 0; }));
    EXPECT_TRUE(co_await free_again(m));
  }());
  std::vector<int> in_order(kWaiters);
  for (int i = 0; i < kWaiters; ++i) in_order[i] = i;
  EXPECT_EQ(turns.got, in_order);
  EXPECT_EQ(turns.most_holding, 1);
}

// A waiter cancelled while it waits leaves the queue; one cancelled just as
// the lock is handed to it passes it on. Either way the next waiter gets
// the lock and it is free once everyone is done.
TEST(AsyncMutex, ACancelledWaiterNeverKeepsTheLock) {
  for (bool at_hand_off : {false, true}) {
    SCOPED_TRACE(at_hand_off ? "cancelled as the lock is handed to it" : "cancelled while waiting");
    AsyncMutex m;
    Turns turns;
    block_on([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      AsyncMutex::Guard first = co_await m.lock();
      JoinHandle cancelled = spawn_task(ex, take_turn(m, turns, 1));
      JoinHandle next = spawn_task(ex, take_turn(m, turns, 2));
      EXPECT_TRUE(co_await settle([&] { return turns.asked.size() == 2; }));
      if (at_hand_off) {
        first.release();
        cancelled.cancel();
      } else {
        cancelled.cancel();
        EXPECT_TRUE(co_await settle([&] { return cancelled.finished(); }));
        first.release();
      }
      EXPECT_TRUE(co_await settle([&] { return cancelled.finished() && next.finished(); }));
      EXPECT_TRUE(co_await free_again(m));
    }());
    if (at_hand_off) {
      EXPECT_EQ(turns.got.back(), 2);
    } else {
      EXPECT_EQ(turns.got, std::vector<int>{2});
    }
  }
}

TEST(AsyncMutex, AWaiterDroppedWithItsLoopLeavesTheQueue) {
  AsyncMutex m;
  AsyncMutex::Guard held = block_on(m.lock());
  {
    asio::io_context io;
    bool asked = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          asked = true;
          co_await m.lock();
        },
        asio::detached);
    while (!asked) io.poll_one();
  }
  held.release();
  EXPECT_TRUE(block_on(free_again(m)));
}

/*
 * Checks that cancelling a spawned task ends it during its sleep, before it can set the flag.
 */
#include "util/async/join_handle.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "util/async/block_on.hpp"
#include "util/async/timers.hpp"

using namespace korvane;
using namespace std::chrono_literals;

TEST(JoinHandle, CancelEndsTaskAtItsNextWait) {
  bool reached_end = false;
  block_on([&]() -> Task<void> {
    auto h = spawn_task(co_await asio::this_coro::executor, [&]() -> Task<void> {
      co_await sleep_for(10s);
      reached_end = true;
    }());
    // Gives the task time to enter its 10 s sleep, so the cancel meets a waiting task.
    co_await sleep_for(5ms);
    h.cancel();
    co_await h.join();
  }());
  EXPECT_FALSE(reached_end);
}

#include "util/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/async/block_on.hpp"

using namespace korvane;

TEST(Oneshot, AWaiterDroppedWithItsLoopLeavesNothingForALaterSend) {
  // The sender's owner may outlive the event loop that held the waiting
  // coroutine (a task left behind at exit): the send must not reach the loop.
  auto channel = make_oneshot<int>();
  auto& rx = channel.second;
  {
    asio::io_context io;
    asio::co_spawn(io, [&rx]() -> Task<void> { co_await rx.recv(); }, asio::detached);
    io.poll();
  }
  channel.first.send(1);
}

TEST(Oneshot, DeliversValueOrNoneWhenSenderDropped) {
  auto r = block_on([]() -> Task<std::pair<std::optional<int>, std::optional<int>>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_oneshot<int>();
    std::thread t([ex, tx = std::move(tx)]() mutable {
      asio::post(ex, [tx = std::move(tx)]() mutable { tx.send(7); });
    });
    auto a = co_await rx.recv();
    t.join();
    auto [tx2, rx2] = make_oneshot<int>();
    { auto drop = std::move(tx2); }
    auto b = co_await rx2.recv();
    co_return std::make_pair(a, b);
  }());
  EXPECT_EQ(r.first, 7);
  EXPECT_EQ(r.second, std::nullopt);
}

/*
 * Checks how a cancel spreads through a tree of tokens: down from a root to a waiter on its
 * grandchild, but not up to a parent or across to another root. The waiter runs on block_on's
 * loop, and the helper thread posts the cancel there instead of calling it itself.
 */
#include "util/async/cancellation.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/async/block_on.hpp"

using namespace korvane;
using namespace std::chrono_literals;

TEST(Cancellation, ParentCancelsChildrenAndWakesWaiters) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto other = CancellationToken().child();
  bool woke = block_on([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::thread t([&, ex] {
      std::this_thread::sleep_for(20ms);
      asio::post(ex, [&] { root.cancel(); });
    });
    co_await grandchild.cancelled();
    t.join();
    co_return true;
  }());
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  // A child made after the cancel starts out cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
  child.cancel();  // a second cancel is harmless
}

TEST(Cancellation, ChildCancelLeavesParentAlone) {
  CancellationToken root;
  auto child = root.child();
  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
}

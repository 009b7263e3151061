/*
 * Exercises a channel from both ends: values followed by an end, a send that fails without a
 * receiver, and a producer held back by a long queue. Where a wait must not have ended yet, the
 * test passes the loop a number of times and checks a flag instead of sleeping.
 */
#include "util/async/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "util/async/block_on.hpp"
#include "util/async/join_handle.hpp"
#include "../../support/event_loop.hpp"

using namespace korvane;
using korvane::testing::pass_the_loop;

TEST(Channel, ReceiverSeesValuesThenEndOnceEverySenderIsGone) {
  auto got = block_on([]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>();
    auto tx2 = tx;
    // Another thread signals the loop by posting to it.
    std::thread t([ex, tx2 = std::move(tx2)]() mutable {
      // The sender moves into the handler, so it is used and released on the loop's thread.
      asio::post(ex, [tx2 = std::move(tx2)]() mutable {
        tx2.send(2);
        tx2.reset();
      });
    });
    tx.send(1);
    // While this sender lived, the loop below would never see the end.
    tx.reset();
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    t.join();
    co_return out;
  }());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, SendAfterReceiverDroppedFails) {
  auto [tx, rx] = make_channel<int>();
  { auto r = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

namespace {

// The flag is written through a reference, so the caller has to join the task before the flag goes
// out of scope.
Task<void> wait_for_fewer(const Sender<int>& tx, size_t n, bool& done) {
  co_await tx.until_fewer_than(n);
  done = true;
}

}  // namespace

TEST(Channel, ProducerWaitsUntilTheQueueIsShortOrTheReceiverGone) {
  block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>();
    for (int i = 0; i < 4; ++i) tx.send(i);
    EXPECT_EQ(tx.queued(), 4u);
    bool short_enough = false;
    // Four values are queued and the limit is 2: two receives leave 2, which is not fewer, and the
    // third leaves 1 and ends the wait.
    auto waiter = spawn_task(ex, wait_for_fewer(tx, 2, short_enough));
    co_await pass_the_loop(16);
    EXPECT_FALSE(short_enough);
    (void)rx.try_recv();
    (void)co_await rx.recv();
    co_await pass_the_loop(16);
    EXPECT_FALSE(short_enough);  // two still wait
    (void)rx.try_recv();
    co_await waiter.join();
    EXPECT_TRUE(short_enough);

    // A receiver that goes ends the wait too.
    tx.send(9);
    tx.send(9);
    bool ended = false;
    auto second = spawn_task(ex, wait_for_fewer(tx, 1, ended));
    co_await pass_the_loop(16);
    EXPECT_FALSE(ended);
    { auto gone = std::move(rx); }
    co_await second.join();
    EXPECT_TRUE(ended);
  }());
}

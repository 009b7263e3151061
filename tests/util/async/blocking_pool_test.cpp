#include "util/async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "util/async/block_on.hpp"
#include "util/async/timers.hpp"

using namespace korvane;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(RunBlocking, ReturnsResultAndRethrows) {
  EXPECT_EQ(block_on(run_blocking([] { return 41 + 1; })), 42);
  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
}

// g++ 12 destroys a lambda temporary that is passed by value to a coroutine
// inside co_await once more than it makes copies of it, so the work below is
// named before it is awaited: a temporary's captured future would be
// released twice, and its state freed while the pool thread still waits on it.

TEST(RunBlocking, CancelledWaitDoesNotWaitForTheWork) {
  // The work ends when the test lets it, or after 10 s: a wait that waited
  // for it would take those 10 s.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto start = std::chrono::steady_clock::now();
  auto which = block_on([released]() -> Task<size_t> {
    auto work = [released] {
      released.wait_for(10s);
      return 1;
    };
    auto r = co_await (run_blocking(std::move(work)) || sleep_for(10ms));
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  release.set_value();
}

TEST(RunBlocking, WorkEndingAfterItsLoopIsGoneLeavesTheLoopAlone) {
  // Work left behind at exit ends after the event loop has gone with the
  // coroutine still waiting: its completion must not post to the loop.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ended;
  auto work_ended = ended.get_future();
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [released, ended = std::move(ended)]() mutable -> Task<void> {
          auto work = [released, ended = std::make_shared<std::promise<void>>(std::move(ended))] {
            released.wait();
            ended->set_value();
          };
          co_await run_blocking(std::move(work));
        },
        asio::detached);
    io.poll();
  }
  release.set_value();
  EXPECT_EQ(work_ended.wait_for(10s), std::future_status::ready);
}

// Threads start only for work that finds none free, never past the bound;
// work beyond it waits its turn, and the pool's end waits for work under way.
TEST(BlockingPool, StartsThreadsAsWorkNeedsThemUpToItsBound) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, done = 0;
  bool release = false;
  auto blocker = [&] {
    std::unique_lock lk(m);
    ++running;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    ++done;
    cv.notify_all();
  };
  auto wait_for = [&](auto ready) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(5), ready);
  };
  std::thread opener;
  {
    BlockingPool pool(2);
    EXPECT_EQ(pool.threads(), 0u);
    for (int i = 0; i < 3; ++i) {
      bool ran = false;
      pool.post([&] {
        std::lock_guard lk(m);
        ran = true;
        cv.notify_all();
      });
      EXPECT_TRUE(wait_for([&] { return ran; }));
    }
    // One at a time: the first thread serves them all (it may still be on
    // its way back when the next comes, which starts a second).
    EXPECT_LE(pool.threads(), 2u);

    for (int i = 0; i < 3; ++i) pool.post(blocker);
    EXPECT_TRUE(wait_for([&] { return running == 2; }));
    EXPECT_EQ(pool.threads(), 2u);
    {
      std::lock_guard lk(m);
      EXPECT_EQ(running, 2);  // the third waits for a free thread
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(wait_for([&] { return done == 3; }));

    {
      std::lock_guard lk(m);
      release = false;
    }
    pool.post(blocker);
    EXPECT_TRUE(wait_for([&] { return running == 4; }));
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lk(m);
      release = true;
      cv.notify_all();
    });
    // Leaving the scope waits for the work under way.
  }
  opener.join();
  std::lock_guard lk(m);
  EXPECT_EQ(done, 4);
}

#include "util/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../support/event_loop.hpp"

using namespace korvane;
using korvane::testing::pass_the_loop;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(Channel, ReceiverSeesValuesThenEndOnceEverySenderIsGone) {
  auto got = block_on([]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>();
    auto tx2 = tx;
    // Another thread signals the loop by posting to it.
    std::thread t([ex, tx2 = std::move(tx2)]() mutable {
      asio::post(ex, [tx2 = std::move(tx2)]() mutable {
        tx2.send(2);
        tx2.reset();
      });
    });
    tx.send(1);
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
  EXPECT_TRUE(root.child().is_cancelled());
  child.cancel();  // a second cancel is harmless
}

TEST(Cancellation, ChildCancelLeavesParentAlone) {
  CancellationToken root;
  auto child = root.child();
  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
}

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

TEST(RunBlocking, ReturnsResultAndRethrows) {
  EXPECT_EQ(block_on(run_blocking([] { return 41 + 1; })), 42);
  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
}

TEST(RunBlocking, CancelledWaitDoesNotWaitForTheWork) {
  // The work ends when the test lets it, or after 10 s: a wait that waited
  // for it would take those 10 s.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto start = std::chrono::steady_clock::now();
  auto which = block_on([released]() -> Task<size_t> {
    auto r = co_await (run_blocking([released] { released.wait_for(10s); return 1; }) || sleep_for(10ms));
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
          co_await run_blocking([released, ended = std::make_shared<std::promise<void>>(std::move(ended))] {
            released.wait();
            ended->set_value();
          });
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

TEST(JoinHandle, CancelEndsTaskAtItsNextWait) {
  bool reached_end = false;
  block_on([&]() -> Task<void> {
    auto h = spawn_task(co_await asio::this_coro::executor, [&]() -> Task<void> {
      co_await sleep_for(10s);
      reached_end = true;
    }());
    co_await sleep_for(5ms);
    h.cancel();
    co_await h.join();
  }());
  EXPECT_FALSE(reached_end);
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
// Records when its frame goes, which is only once the task has ended.
Task<void> sleep_then_record_end(std::vector<std::string>& order) {
  struct Guard {
    std::vector<std::string>& order;
    ~Guard() { order.push_back("task ended"); }
  } guard{order};
  co_await sleep_for(10s);
}
}  // namespace

// A scope's tasks are over when with_task_scope comes back, also when its
// body was cut short by the cancellation of the caller (losing a race here),
// which is when a task borrowing the caller's state would otherwise go on.
TEST(TaskScope, TasksEndBeforeTheScopeReturns) {
  for (bool cut_short : {false, true}) {
    SCOPED_TRACE(cut_short ? "cut short" : "body done");
    std::vector<std::string> order;
    block_on([&]() -> Task<void> {
      auto body = [&](TaskScope& scope) -> Task<int> {
        scope.spawn(sleep_then_record_end(order));
        co_await sleep_for(cut_short ? 10s : 5ms);
        co_return 1;
      };
      auto raced = co_await (with_task_scope(body) || sleep_for(cut_short ? 20ms : 10s));
      order.push_back(raced.index() == 0 ? "body done" : "cut short");
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"task ended", cut_short ? "cut short" : "body done"}));
  }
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

// join_all lets the tasks finish on their own, those started while it
// waits included; a waiter that is cancelled leaves them to stop_all.
TEST(TaskScope, JoinAllWaitsForEveryTaskWithoutCancellingIt) {
  for (bool cut_short : {false, true}) {
    SCOPED_TRACE(cut_short ? "waiter cancelled" : "waited out");
    bool first = false, later = false;
    block_on([&]() -> Task<void> {
      auto body = [&](TaskScope& scope) -> Task<void> {
        // Cut short, the task is still asleep when its waiter is cancelled,
        // however late a busy machine runs the timers.
        scope.spawn([](TaskScope& s, bool& f, bool& l, std::chrono::milliseconds nap) -> Task<void> {
          co_await sleep_for(nap);
          s.spawn(done_after(10ms, l));
          f = true;
        }(scope, first, later, cut_short ? std::chrono::milliseconds(10s) : 5ms));
        co_await scope.join_all();
      };
      co_await with_deadline(with_task_scope(body), cut_short ? 2ms : 10s);
    }());
    EXPECT_EQ(first, !cut_short);
    EXPECT_EQ(later, !cut_short);
  }
}

// Many tasks, each starting another as it ends: the list of tasks is let go
// of and moved while join_all walks it, and it still waits for all.
TEST(TaskScope, JoinAllWaitsForTasksStartedWhileTheListIsPruned) {
  constexpr int kTasks = 100;
  int later = 0;
  block_on([&]() -> Task<void> {
    auto go = make_oneshot<bool>();
    co_await with_task_scope([&](TaskScope& scope) -> Task<void> {
      for (int i = 0; i < kTasks; ++i) {
        scope.spawn([](TaskScope& s, OneshotReceiver<bool> go, int& l) -> Task<void> {
          co_await go.wait();
          s.spawn([](int& n) -> Task<void> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ++n;
          }(l));
        }(scope, go.second, later));
      }
      go.first.send(true);
      co_await scope.join_all();
    });
  }());
  EXPECT_EQ(later, kTasks);
}

namespace {
Task<void> fails_after(std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  throw std::runtime_error("boom");
}
Task<int> value_or_failure() {
  co_await fails_after(1ms);
  co_return 1;
}
Task<void> never() { co_await CancellationToken().cancelled(); }

// The text of the exception a case ends with, "ended" without one, or
// "hung" when it has not ended within a bound far past what it needs.
std::string outcome(const std::function<Task<void>()>& make) {
  return block_on([&]() -> Task<std::string> {
    std::string what = "ended";
    auto attempt = [&]() -> Task<void> {
      try {
        co_await make();
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
    };
    if (!co_await with_deadline(attempt(), 5s)) co_return "hung";
    co_return what;
  }());
}
}  // namespace

// A task or a raced wait that throws ends whoever awaits or owns it with
// that exception, whatever the other side of the race or the owner's body
// is waiting for; nothing is left waiting for a result that cannot come.
TEST(Faults, AnExceptionEscapingATaskEndsItsOwnerWithIt) {
  struct Case {
    const char* name;
    std::function<Task<void>()> make;
  };
  const std::vector<Case> cases{
      {"first side of a race", [] { return []() -> Task<void> { co_await ends_first(fails_after(1ms), never()); }(); }},
      {"second side of a race", [] { return []() -> Task<void> { co_await ends_first(never(), fails_after(1ms)); }(); }},
      {"step raced by unless",
       [] { return []() -> Task<void> { co_await unless(value_or_failure(), never(), [] { return 0; }); }(); }},
      {"step with a deadline", [] { return []() -> Task<void> { co_await with_deadline(value_or_failure(), 1h); }(); }},
      {"joined task",
       [] {
         return []() -> Task<void> {
           JoinHandle task = spawn_task(co_await asio::this_coro::executor, fails_after(1ms));
           co_await task.join();
         }();
       }},
      {"stopped task",
       [] {
         return []() -> Task<void> {
           JoinHandle task = spawn_task(co_await asio::this_coro::executor, fails_after(0ms));
           while (!task.finished()) co_await sleep_for(1ms);
           co_await task.stop();
         }();
       }},
      {"task of a scope whose body waits",
       [] {
         return with_task_scope([](TaskScope& scope) -> Task<void> {
           scope.spawn(fails_after(1ms));
           co_await never();
         });
       }},
      {"task of a scope whose body joins its tasks",
       [] {
         return with_task_scope([](TaskScope& scope) -> Task<void> {
           scope.spawn(never());
           scope.spawn(fails_after(1ms));
           co_await scope.join_all();
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.make), "boom");
  }
}

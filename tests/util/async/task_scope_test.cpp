#include "util/async/task_scope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "util/async/block_on.hpp"
#include "util/async/cancellation.hpp"
#include "util/async/join_handle.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/race.hpp"
#include "util/async/timers.hpp"

using namespace korvane;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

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
Task<void> flag_after(std::chrono::milliseconds delay, bool& ended) {
  co_await sleep_for(delay);
  ended = true;
}
}  // namespace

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
          s.spawn(flag_after(10ms, l));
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

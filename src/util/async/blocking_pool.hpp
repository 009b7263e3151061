// Blocking work: the threads that run it and run_blocking, the one way a
// coroutine waits for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/async/async.hpp"
#include "util/async/wait.hpp"

namespace korvane {

// Threads for blocking calls. A thread is started when work comes and none
// is free, up to a bound, and then kept: an idle worker holds no more
// threads than it ever needed at once. Work queued beyond the bound waits
// for a free thread.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the work under way; work not started is dropped.
  ~BlockingPool();

  template <class F>
  void post(F f) {
    push(std::make_unique<Work<F>>(std::move(f)));
  }
  std::size_t threads() const;

 private:
  struct WorkBase {
    virtual ~WorkBase() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Work : WorkBase {
    explicit Work(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  void push(std::unique_ptr<WorkBase> work);
  void serve();

  const std::size_t max_threads_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<WorkBase>> queue_;
  std::vector<std::thread> threads_;
  std::size_t free_ = 0;
  bool stopping_ = false;
};

// The shared pool for blocking calls.
BlockingPool& blocking_pool();

namespace detail {

// Where work on the blocking pool leaves its outcome: the one state that a
// second thread touches, so it alone has a lock. The pool thread wakes the
// waiting coroutine with a post to the coroutine's executor, and only while
// the wait is registered: a loop gone meanwhile is never posted to.
template <class T>
struct PoolHandoff {
  std::mutex m;
  std::optional<T> value;
  bool done = false;
  Waiters waiters;
};

// The pool thread's end of a hand-off: the wait ends when it completes or
// is dropped unused (its work dropped by the pool's end).
template <class T>
class PoolCompletion {
 public:
  explicit PoolCompletion(std::shared_ptr<PoolHandoff<T>> s) : s_(std::move(s)) {}
  PoolCompletion(PoolCompletion&&) noexcept = default;
  PoolCompletion& operator=(PoolCompletion&&) = delete;
  ~PoolCompletion() { finish(std::nullopt); }

  void complete(T value) { finish(std::move(value)); }

 private:
  void finish(std::optional<T> value) {
    // Held until the lock is let go: the waiter may be gone already, and
    // this may be the state's last owner.
    std::shared_ptr<PoolHandoff<T>> s = std::move(s_);
    if (!s) return;
    std::lock_guard lk(s->m);
    if (value) s->value = std::move(value);
    s->done = true;
    s->waiters.notify_all();
  }
  std::shared_ptr<PoolHandoff<T>> s_;
};

}  // namespace detail

// Runs f on the blocking pool and resumes with its result. When the awaiting
// coroutine is cancelled, it stops waiting at once; f runs to its end in the
// background and its result is dropped, so f must own everything it touches.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
  using Outcome = std::pair<std::optional<Slot>, std::exception_ptr>;
  auto handoff = std::make_shared<detail::PoolHandoff<Outcome>>();
  blocking_pool().post([f = std::move(f), done = detail::PoolCompletion<Outcome>(handoff)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        done.complete({true, nullptr});
      } else {
        done.complete({std::optional<Slot>(f()), nullptr});
      }
    } catch (...) {
      done.complete({std::nullopt, std::current_exception()});
    }
  });
  co_await detail::wait_until(handoff->m, handoff->waiters, [&] { return handoff->done; });
  std::optional<Outcome> got;
  {
    std::lock_guard lk(handoff->m);
    got = std::move(handoff->value);
  }
  if (got->second) std::rethrow_exception(got->second);
  if constexpr (!std::is_void_v<R>) co_return std::move(*got->first);
}

}  // namespace korvane

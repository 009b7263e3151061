// The asynchronous base: C++20 coroutines on Boost.Asio.
//
// The threading rule. Every coroutine runs on one event-loop thread (the
// io_context that main, or block_on, runs), and everything the primitives
// below hold (channels, one-shots, tokens, task handles, scopes, AsyncMutex)
// and the state coroutines share (a connection's core, the engine list's
// flags) is touched from that thread only: it takes no lock. Blocking work
// (file I/O, waitpid) goes to the blocking pool through run_blocking, and a
// pool thread's completion is the one thing that crosses threads: it is left
// in a hand-off of its own, under that hand-off's lock, and the waiting
// coroutine is woken by a post to its executor. Another thread that must
// signal the loop (a test's helper thread, say) posts to the loop's executor
// likewise; it never sends or cancels itself. Signals reach the loop through
// Asio's signal_set, and libcurl is driven by the loop's sockets and timers
// (its name lookups run in a thread of its own that calls nothing of ours);
// the log keeps a lock of its own, since any thread may write a record. A
// wake-up is posted to the waiter's executor, never run inside the send:
// the sender goes on first.
//
// Every wait here reacts to Asio's per-operation cancellation, so these
// operations can be raced against each other with awaitable operators (||):
// the loser ends with boost::system::system_error(operation_aborted). When two
// raced waits complete in the same turn, the loser's result is discarded, so
// race the non-consuming waits (Receiver::ready, OneshotReceiver::wait) and
// take the value afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// What a wait does when its coroutine is cancelled. A wait raced with `||`
// is cancelled whenever another wins, and an exception for each loser,
// passed up through every coroutine between, costs more than the pass of a
// busy loop around the race; such a wait may end quietly instead. The
// racing coroutine itself still sees its own cancellation: Asio throws it
// at its next co_await.
enum class OnCancel { Throw, Return };

namespace detail {

// Timers of coroutines waiting for a state change, kept beside the state.
struct Waiters {
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  // Wakes every waiter (under the owner's lock, where the state has one).
  void notify_all();
  void remove(const std::shared_ptr<asio::steady_timer>& t);
};

// The lock of state that only the event loop's coroutines touch: none.
struct LoopOnly {
  void lock() {}
  void unlock() {}
};
inline LoopOnly loop_only;

// Throws operation_aborted when the calling coroutine has been cancelled.
Task<void> throw_if_cancelled();

// Waits until ready() (called with `m` held) is true.
template <class Lock, class Ready>
Task<void> wait_until(Lock& m, Waiters& w, Ready ready, OnCancel on_cancel = OnCancel::Throw) {
  {
    // The common case on a busy channel: no timer is made at all.
    std::lock_guard lk(m);
    if (ready()) co_return;
  }
  // The timer is taken off the list however the wait ends, also when the
  // coroutine is dropped with its event loop: the state may outlive the
  // loop (a thread of the blocking pool may complete its hand-off after
  // that), and a later wake-up must not post to the loop.
  struct Registration {
    Lock& m;
    Waiters& w;
    std::shared_ptr<asio::steady_timer> timer;
    ~Registration() {
      std::lock_guard lk(m);
      w.remove(timer);
    }
  };
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(m);
      if (ready()) co_return;
      w.timers.push_back(timer);
    }
    {
      Registration registered{m, w, timer};
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (on_cancel == OnCancel::Return) {
      // Read in place: co_await on another coroutine would itself throw.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    } else {
      co_await throw_if_cancelled();
    }
  }
}

// The same for state of the event loop alone (no coroutine of its own: a
// busy channel's waits cost one frame each, as before).
template <class Ready>
Task<void> wait_until(Waiters& w, Ready ready, OnCancel on_cancel = OnCancel::Throw) {
  return wait_until(loop_only, w, std::move(ready), on_cancel);
}

}  // namespace detail

// ---- timers -------------------------------------------------------------

Task<void> sleep_for(std::chrono::steady_clock::duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point t, OnCancel on_cancel = OnCancel::Throw);

// ---- racing a wait -----------------------------------------------------------

namespace detail {

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;

template <class T>
Task<void> run_into(Task<T> task, std::optional<Slot<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out = true;
  } else {
    out.emplace(co_await std::move(task));
  }
}

}  // namespace detail

// True when `a` ends first, false when `b` does; the loser is cancelled and
// awaited. A wait that ends by cancellation loses to one that succeeds; any
// other exception ends the race at once, the other wait cancelled, and is
// rethrown. When both are cancelled (the caller's own cancellation, say) the
// first is rethrown as thrown.
Task<bool> ends_first(Task<void> a, Task<void> b);

// The step's result, unless `other` ends first: the step is then cancelled
// and on_other(other's value, if it has one) makes the result.
template <class T, class U, class OnOther>
Task<T> unless(Task<T> step, Task<U> other, OnOther on_other) {
  std::optional<T> done;
  std::optional<detail::Slot<U>> stopped;
  if (co_await ends_first(detail::run_into(std::move(step), done), detail::run_into(std::move(other), stopped)))
    co_return std::move(*done);
  if constexpr (std::is_void_v<U>) {
    co_return on_other();
  } else {
    co_return on_other(std::move(*stopped));
  }
}

// The step's value, or none when the time runs out first (the step is then
// cancelled). The limit counts from the moment the result is awaited.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_deadline(Task<T> step, std::chrono::steady_clock::time_point deadline) {
  std::optional<T> done;
  if (!co_await ends_first(detail::run_into(std::move(step), done), sleep_until(deadline)))
    co_return std::nullopt;
  co_return std::move(done);
}
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_deadline(Task<T> step, std::chrono::steady_clock::duration limit) {
  std::optional<T> done;
  if (!co_await ends_first(detail::run_into(std::move(step), done), sleep_for(limit))) co_return std::nullopt;
  co_return std::move(done);
}
// For a step without a value: whether it ended in time.
Task<bool> with_deadline(Task<void> step, std::chrono::steady_clock::time_point deadline);
Task<bool> with_deadline(Task<void> step, std::chrono::steady_clock::duration limit);

// ---- unbounded multi-producer channel -------------------------------------

// Asio's channel is bounded, cannot be waited on without taking a value, and
// does not end by itself once its last sender is gone; the worker's readers
// need all three, so this one is home-made.
template <class T>
struct ChannelState {
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
  detail::Waiters waiters;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_ || !s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    s_->waiters.notify_all();
    return true;
  }
  // Gives up this sender; the receiver sees the end once every sender is gone.
  void reset() {
    if (!s_) return;
    if (--s_->senders == 0) s_->waiters.notify_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

  // How many values wait in the queue.
  size_t queued() const { return s_ ? s_->queue.size() : 0; }
  // Waits until fewer than `n` values wait or the receiver is gone: a
  // producer that can wait keeps a slow receiver's queue short.
  Task<void> until_fewer_than(size_t n) const {
    auto s = s_;
    if (!s) co_return;
    co_await detail::wait_until(s->waiters, [&] { return s->queue.size() < n || !s->receiver_alive; });
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or none once the queue is empty and every sender is gone.
  Task<std::optional<T>> recv() {
    auto s = s_;
    co_await detail::wait_until(s->waiters, [&] { return !s->queue.empty() || s->senders == 0; });
    co_return try_recv();
  }
  // Waits until a value is queued or every sender is gone, taking nothing.
  // Race this (not recv) against other waits: a losing wait then drops no
  // value, and the winner takes it with try_recv.
  Task<void> ready(OnCancel on_cancel = OnCancel::Throw) {
    auto s = s_;
    co_await detail::wait_until(
        s->waiters, [&] { return !s->queue.empty() || s->senders == 0; }, on_cancel);
  }
  std::optional<T> try_recv() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->waiters.notify_all();
    return v;
  }
  // True once every sender is gone and nothing is left to read.
  bool finished() const { return s_->queue.empty() && s_->senders == 0; }

 private:
  void close() {
    if (!s_) return;
    s_->receiver_alive = false;
    // Dropped once the state says the receiver is gone: a value whose end
    // sends on this channel again finds it closed.
    std::deque<T> dropped;
    dropped.swap(s_->queue);
    s_->waiters.notify_all();
    s_.reset();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- one-shot channel -----------------------------------------------------

template <class T>
struct OneshotState {
  std::optional<T> value;
  bool sender_done = false;
  detail::Waiters waiters;
};

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    finish();
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneshotSender() { finish(); }

  void send(T value) {
    if (!s_) return;
    s_->value = std::move(value);
    finish();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void finish() {
    if (!s_) return;
    s_->sender_done = true;
    s_->waiters.notify_all();
    s_.reset();
  }
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}

  // The value, or none when the sender was dropped without sending.
  Task<std::optional<T>> recv() {
    auto s = s_;
    co_await detail::wait_until(s->waiters, [&] { return s->sender_done; });
    co_return std::move(s->value);
  }
  // Waits until the value is sent or the sender is gone, taking nothing;
  // safe to race against other waits. take() then gives the value.
  Task<void> wait(OnCancel on_cancel = OnCancel::Throw) {
    auto s = s_;
    co_await detail::wait_until(s->waiters, [&] { return s->sender_done; }, on_cancel);
  }
  std::optional<T> take() { return std::move(s_->value); }
  bool ready() const { return s_->sender_done; }

 private:
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---- hierarchical cancellation ---------------------------------------------

// A token that can be cancelled once; cancelling a token cancels every child
// made from it, and a child made from a cancelled token starts cancelled.
class CancellationToken {
 public:
  CancellationToken();
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled.
  Task<void> cancelled(OnCancel on_cancel = OnCancel::Throw) const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// ---- blocking work -------------------------------------------------------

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

// ---- owned background tasks ------------------------------------------------

// A coroutine started by its owner. Dropping the handle cancels the task (it
// then ends at its next cancellable wait); join() waits for its end.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept;
  ~JoinHandle();

  void cancel();
  // Waits for the task's end (after cancel(), for its cancellation). An
  // exception other than cancellation escaping the task is rethrown here.
  Task<void> join();
  // cancel() and then the wait for the end, a wait that the caller's own
  // cancellation cannot cut short: once stop() is entered, the task is over
  // when it returns. (A cancelled coroutine cannot enter it; see TaskScope.)
  Task<void> stop();
  bool finished() const;

 private:
  friend JoinHandle spawn_task(Executor ex, Task<void> task);
  struct State;
  std::shared_ptr<State> s_;
};

JoinHandle spawn_task(Executor ex, Task<void> task);

// Tasks that borrow what their owner holds (a reference to a connection's
// receiver, say). Dropping a JoinHandle only asks its task to stop; the task
// runs until its next wait, so it must not outlive what it borrows. A scope
// made by with_task_scope ends every task started in it before the scope
// returns, however its body ends.
class TaskScope {
 public:
  explicit TaskScope(Executor ex) : ex_(std::move(ex)), faults_(std::make_shared<Faults>()) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Handles of tasks already over are let go here, so a long-lived scope
  // that starts many short tasks does not grow. An exception other than
  // cancellation that escapes the task is the scope's fault (see faulted).
  void spawn(Task<void> task);
  // Takes over a task started elsewhere.
  void adopt(JoinHandle task) { tasks_.push_back(std::move(task)); }
  const Executor& executor() const { return ex_; }
  // Waits, without cancelling them, until every task has ended, those started
  // meanwhile included; errors escaping them are dropped here (faulted
  // reports them).
  Task<void> join_all();
  // Stops every task, last started first; errors escaping them are dropped.
  Task<void> stop_all();
  // Completes once a task started by spawn has failed with an exception
  // other than cancellation; fault() is then the first such exception.
  Task<void> faulted();
  std::exception_ptr fault() const;

 private:
  struct Faults {
    std::exception_ptr first;
    detail::Waiters waiters;
  };
  static Task<void> noting_faults(Task<void> task, std::shared_ptr<Faults> faults);

  // The list is never pruned while it holds fewer than this many.
  static constexpr size_t kPruneFloor = 16;

  Executor ex_;
  std::shared_ptr<Faults> faults_;
  std::vector<JoinHandle> tasks_;
  size_t live_after_prune_ = kPruneFloor / 2;
  size_t prunes_ = 0;
};

// Runs body(scope) and then stops the scope's tasks, whichever way the body
// ended: its value, an exception, or the cancellation of the awaiting
// coroutine (the body's value or exception comes out after the tasks ended).
// A task of the scope that fails ends the body too, cancelled, and the
// scope then fails with that task's exception: the body must not wait for
// what the task would have done.
template <class Body>
auto with_task_scope(Body body) -> std::invoke_result_t<Body, TaskScope&> {
  using T = typename std::invoke_result_t<Body, TaskScope&>::value_type;
  TaskScope scope(co_await asio::this_coro::executor);
  std::exception_ptr failure;
  std::optional<detail::Slot<T>> out;
  try {
    if (!co_await ends_first(detail::run_into(body(scope), out), scope.faulted())) failure = scope.fault();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && scope.fault()) failure = scope.fault();
  // In a coroutine whose cancellation is being unwound every co_await
  // throws at once, entering stop_all included, unless this flag is off.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await scope.stop_all();
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

// Runs one task to completion on a fresh event loop in the calling thread
// and returns its result (exceptions are rethrown). For main and tests.
template <class T>
T block_on(Task<T> task) {
  asio::io_context io;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr err;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          out = true;
        } else {
          out = co_await std::move(task);
        }
      },
      [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace korvane

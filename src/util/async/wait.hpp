// Waiting for a state change, the one wait the primitives of this folder are
// made of: a coroutine parks on a timer kept beside the state, and whoever
// changes the state wakes every parked timer.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async/async.hpp"

namespace korvane::detail {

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

// Whether `e` is Asio's operation_aborted: a cancellation, not a fault.
bool is_cancellation(const std::exception_ptr& e);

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

}  // namespace korvane::detail

/*
 * Starts a coroutine and ties it to a handle through a shared state. The task's completion handler
 * records the outcome there and wakes the waiters; join and stop wait for done, then rethrow the
 * recorded error. The handler owns the state too, so a dropped handle does not take it from a
 * running task.
 */
#include "util/async/join_handle.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async/wait.hpp"

namespace korvane {

struct JoinHandle::State {
  Executor ex;
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;
  detail::Waiters waiters;
};

JoinHandle spawn_task(Executor ex, Task<void> task) {
  JoinHandle h;
  auto s = std::make_shared<JoinHandle::State>();
  s->ex = ex;
  h.s_ = s;
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                   s->done = true;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       // Ending by cancellation counts as a normal end: error stays null and join
                       // returns without throwing.
                       if (se.code() != asio::error::operation_aborted) s->error = e;
                     } catch (...) {
                       s->error = e;
                     }
                   }
                   s->waiters.notify_all();
                 }));
  return h;
}

JoinHandle& JoinHandle::operator=(JoinHandle&& o) noexcept {
  if (this != &o) {
    cancel();
    s_ = std::move(o.s_);
  }
  return *this;
}

JoinHandle::~JoinHandle() { cancel(); }

void JoinHandle::cancel() {
  if (!s_) return;
  auto s = s_;
  // Posted because emitting runs cancellation handlers inline, perhaps from within the task
  // itself; the captured state keeps the signal alive once the handle is gone.
  asio::post(s->ex, [s] {
    if (!s->done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

Task<void> JoinHandle::join() {
  auto s = s_;
  if (!s) co_return;
  co_await detail::wait_until(s->waiters, [&] { return s->done; });
  if (s->error) std::rethrow_exception(s->error);
}

Task<void> JoinHandle::stop() {
  auto s = s_;
  if (!s) co_return;
  cancel();
  // Neither a cancellation that arrives meanwhile nor one already under way
  // may end this wait: the caller is relying on the task being over.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // Nothing suspends between this check and the registration, so on the loop's thread the task
    // cannot end unnoticed and leave a timer with no real expiry waiting.
    if (s->done) break;
    s->waiters.timers.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    s->waiters.remove(timer);
  }
  // Restored before the rethrow, since the setting is shared with the awaiting callers and would
  // outlast this coroutine.
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (s->error) std::rethrow_exception(s->error);
}

bool JoinHandle::finished() const { return !s_ || s_->done; }

}  // namespace korvane

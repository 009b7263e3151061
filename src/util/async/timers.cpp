/*
 * Suspends the calling coroutine on a steady timer bound to its own executor, so the thread can
 * run other work meanwhile.
 */
#include "util/async/timers.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point tp, OnCancel on_cancel) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  if (on_cancel == OnCancel::Throw) {
    co_await t.async_wait(asio::use_awaitable);
  } else {
    // A cancelled wait puts its error in ec, which is dropped, so the sleep returns early without
    // throwing.
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace korvane

// Passing the event loop instead of waiting for time: for a test that must
// show something did not happen, once everything that would make it happen
// has had its turn.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async/async.hpp"

namespace korvane::testing {

// Lets every handler that is ready run, and those they make ready in turn,
// `hops` deep: each post is queued behind what is ready when it is made. A
// task that could go on (a read with bytes waiting, a waiter that has been
// woken) has taken as many steps by the time this returns; one waiting for
// something that does not come has taken none. No clock is involved, so a
// loaded machine changes nothing.
inline Task<void> pass_the_loop(int hops) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < hops; ++i) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace korvane::testing

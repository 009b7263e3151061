#include "util/async/race.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async/wait.hpp"

namespace korvane {

namespace {

// Ends a race at the first success, and also at the first failure that is
// not a cancellation: a wait that broke leaves nothing for the other one to
// wait for, and waiting on regardless would hang its owner.
struct FirstSuccessOrFault {
  asio::cancellation_type_t operator()(const std::exception_ptr& e) const {
    return !e || !detail::is_cancellation(e) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

Task<bool> ends_first(Task<void> a, Task<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, std::move(a), asio::deferred),
                             asio::co_spawn(ex, std::move(b), asio::deferred))
                             .async_wait(FirstSuccessOrFault{}, asio::use_awaitable);
  const bool a_first = order[0] == 0;
  const std::exception_ptr first = a_first ? ea : eb;
  const std::exception_ptr second = a_first ? eb : ea;
  if (!first) co_return a_first;
  if (!detail::is_cancellation(first)) std::rethrow_exception(first);
  if (!second) co_return !a_first;
  // Both failed: a fault says more than the cancellation that came first.
  std::rethrow_exception(detail::is_cancellation(second) ? first : second);
}

Task<bool> with_deadline(Task<void> step, std::chrono::steady_clock::time_point deadline) {
  return ends_first(std::move(step), sleep_until(deadline));
}

Task<bool> with_deadline(Task<void> step, std::chrono::steady_clock::duration limit) {
  return ends_first(std::move(step), sleep_for(limit));
}

}  // namespace korvane

#include "util/async/wait.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace korvane::detail {

void Waiters::notify_all() {
  for (auto& t : timers) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
  // A woken waiter looks at the state again before it waits anew; waking it
  // once per send of a burst would only queue more work.
  timers.clear();
}

void Waiters::remove(const std::shared_ptr<asio::steady_timer>& t) {
  timers.erase(std::remove(timers.begin(), timers.end(), t), timers.end());
}

Task<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace korvane::detail

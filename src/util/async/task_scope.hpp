// Tasks that borrow their owner's state, ended before the owner goes on.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "util/async/async.hpp"
#include "util/async/join_handle.hpp"
#include "util/async/race.hpp"
#include "util/async/wait.hpp"

namespace korvane {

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

}  // namespace korvane

// Owned background tasks: spawn_task and the handle that cancels its task
// when dropped.
#pragma once

#include <memory>

#include "util/async/async.hpp"

namespace korvane {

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

}  // namespace korvane

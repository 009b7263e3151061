#include "util/async/task_scope.hpp"

#include <algorithm>

#include <boost/system/system_error.hpp>

namespace korvane {

Task<void> TaskScope::noting_faults(Task<void> task, std::shared_ptr<Faults> faults) {
  try {
    co_await std::move(task);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (!detail::is_cancellation(e)) {
      if (!faults->first) faults->first = e;
      faults->waiters.notify_all();
    }
    throw;
  }
}

void TaskScope::spawn(Task<void> task) {
  // Pruned once the list has doubled since it was last: each task is looked
  // at a constant number of times on average, however many run at once.
  if (tasks_.size() >= 2 * live_after_prune_) {
    std::erase_if(tasks_, [](const JoinHandle& t) { return t.finished(); });
    ++prunes_;
    live_after_prune_ = std::max(tasks_.size(), kPruneFloor / 2);
  }
  tasks_.push_back(spawn_task(ex_, noting_faults(std::move(task), faults_)));
}

Task<void> TaskScope::faulted() {
  auto f = faults_;
  co_await detail::wait_until(f->waiters, [&] { return f->first != nullptr; });
}

std::exception_ptr TaskScope::fault() const { return faults_->first; }

Task<void> TaskScope::join_all() {
  // Those before `from` have ended: each task is looked at once however
  // many there are. Tasks started meanwhile come after it, and a prune
  // meanwhile (which moves the tasks) starts the walk again.
  size_t from = 0;
  for (size_t prunes = prunes_;;) {
    if (prunes != prunes_) {
      from = 0;
      prunes = prunes_;
    }
    while (from < tasks_.size() && tasks_[from].finished()) ++from;
    if (from == tasks_.size()) co_return;
    try {
      co_await tasks_[from].join();
    } catch (const boost::system::system_error& e) {
      // A task's own cancellation is never reported by join, so this one is
      // the waiter's.
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (...) {
    }
  }
}

Task<void> TaskScope::stop_all() {
  while (!tasks_.empty()) {
    JoinHandle task = std::move(tasks_.back());
    tasks_.pop_back();
    try {
      co_await task.stop();
    } catch (...) {
      // The scope's body decides the outcome; a task's own fault is a bug
      // that must not hide it.
    }
  }
}

}  // namespace korvane

#include "util/async.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detail/signal_blocker.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace korvane {

namespace detail {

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

}  // namespace detail

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point tp, OnCancel on_cancel) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  if (on_cancel == OnCancel::Throw) {
    co_await t.async_wait(asio::use_awaitable);
  } else {
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

namespace {

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Ends a race at the first success, and also at the first failure that is
// not a cancellation: a wait that broke leaves nothing for the other one to
// wait for, and waiting on regardless would hang its owner.
struct FirstSuccessOrFault {
  asio::cancellation_type_t operator()(const std::exception_ptr& e) const {
    return !e || !is_cancellation(e) ? asio::cancellation_type::all : asio::cancellation_type::none;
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
  if (!is_cancellation(first)) std::rethrow_exception(first);
  if (!second) co_return !a_first;
  // Both failed: a fault says more than the cancellation that came first.
  std::rethrow_exception(is_cancellation(second) ? first : second);
}

Task<bool> with_deadline(Task<void> step, std::chrono::steady_clock::time_point deadline) {
  return ends_first(std::move(step), sleep_until(deadline));
}

Task<bool> with_deadline(Task<void> step, std::chrono::steady_clock::duration limit) {
  return ends_first(std::move(step), sleep_for(limit));
}

// ---- cancellation token ----

struct CancellationToken::State {
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  detail::Waiters waiters;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  if (s_->cancelled) {
    c->cancelled = true;
  } else {
    auto& kids = s_->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
    kids.push_back(c);
  }
  return CancellationToken(c);
}

void CancellationToken::cancel() const {
  std::vector<std::shared_ptr<State>> todo{s_};
  while (!todo.empty()) {
    auto s = todo.back();
    todo.pop_back();
    if (s->cancelled) continue;
    s->cancelled = true;
    s->waiters.notify_all();
    for (auto& w : s->children)
      if (auto c = w.lock()) todo.push_back(c);
    s->children.clear();
  }
}

bool CancellationToken::is_cancelled() const { return s_->cancelled; }

Task<void> CancellationToken::cancelled(OnCancel on_cancel) const {
  auto s = s_;
  co_await detail::wait_until(s->waiters, [&] { return s->cancelled; }, on_cancel);
}

// ---- blocking pool ----

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::push(std::unique_ptr<WorkBase> work) {
  std::lock_guard lk(m_);
  queue_.push_back(std::move(work));
  if (free_ >= queue_.size() || threads_.size() >= max_threads_) {
    cv_.notify_one();
    return;
  }
  // Signals go to the event loop's thread, never to these.
  asio::detail::signal_blocker blocked;
  threads_.emplace_back([this] { serve(); });
}

void BlockingPool::serve() {
  std::unique_lock lk(m_);
  for (;;) {
    ++free_;
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    --free_;
    if (stopping_) return;
    std::unique_ptr<WorkBase> work = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    work->run();
    work.reset();
    lk.lock();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(m_);
  return threads_.size();
}

BlockingPool& blocking_pool() {
  static BlockingPool pool(16);
  return pool;
}

// ---- join handles ----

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
    if (s->done) break;
    s->waiters.timers.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    s->waiters.remove(timer);
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (s->error) std::rethrow_exception(s->error);
}

bool JoinHandle::finished() const { return !s_ || s_->done; }

Task<void> TaskScope::noting_faults(Task<void> task, std::shared_ptr<Faults> faults) {
  try {
    co_await std::move(task);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (!is_cancellation(e)) {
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

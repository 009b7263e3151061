/*
 * Runs queued work on threads started on demand; push and serve share the queue and the count of
 * free workers under one mutex.
 */
#include "util/async/blocking_pool.hpp"

#include <boost/asio/detail/signal_blocker.hpp>

namespace korvane {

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
  // free_ still counts a worker that was notified but has not woken, so it is compared with the
  // whole queue: with one free worker and two items queued, 1 < 2 starts a thread.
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
    // Destroyed before the lock is retaken, so a destructor that posts work again does not
    // deadlock on m_.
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

}  // namespace korvane

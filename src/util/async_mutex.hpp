// A first-come, first-served mutex for coroutines. The holder may wait on
// other things (a token renewal) while everyone behind it waits in turn.
// A waiter that is cancelled leaves the queue; a holder whose coroutine is
// destroyed releases the lock through its guard.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "util/async.hpp"

namespace korvane {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (m_) m_->unlock();
      m_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    std::shared_ptr<Ticket> ticket;
    {
      std::lock_guard lk(m_);
      if (!locked_ && queue_.empty()) {
        locked_ = true;
      } else {
        ticket = std::make_shared<Ticket>();
        queue_.push_back(ticket);
      }
    }
    if (!ticket) co_return Guard(this);
    try {
      co_await detail::wait_until(m_, waiters_, [&] { return ticket->granted; });
    } catch (...) {
      std::lock_guard lk(m_);
      if (ticket->granted) {
        hand_on_locked();
      } else {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (*it == ticket) {
            queue_.erase(it);
            break;
          }
        }
      }
      throw;
    }
    co_return Guard(this);
  }

 private:
  struct Ticket {
    bool granted = false;
  };

  void unlock() {
    std::lock_guard lk(m_);
    hand_on_locked();
  }
  // Passes the lock to the longest waiter, or frees it.
  void hand_on_locked() {
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    queue_.front()->granted = true;
    queue_.pop_front();
    waiters_.notify_all();
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Ticket>> queue_;
  detail::Waiters waiters_;
};

}  // namespace korvane

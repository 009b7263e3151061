// A first-come, first-served mutex for coroutines. The holder may wait on
// other things (a token renewal) while everyone behind it waits in turn.
// A waiter that is cancelled leaves the queue; a holder whose coroutine is
// destroyed releases the lock through its guard. Unlocking hands the lock
// to the first waiter directly, so nobody can take it in between.
#pragma once

#include <list>
#include <memory>

#include "util/async/async.hpp"
#include "util/async/wait.hpp"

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
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->place = queue_.insert(queue_.end(), ticket);
    Turn turn{this, ticket};
    co_await detail::wait_until(ticket->waiters, [&] { return ticket->granted; });
    turn.taken = true;
    co_return Guard(this);
  }

 private:
  // A waiter's place in the queue. Each has a wait list of its own, so a
  // hand-off wakes the next waiter only, and its place is left in constant
  // time: however many wait, each costs the same.
  struct Ticket {
    bool granted = false;
    std::list<std::shared_ptr<Ticket>>::iterator place;
    detail::Waiters waiters;
  };
  // A wait that ends without taking the lock (cancelled, or its coroutine
  // destroyed) leaves the queue, or passes the lock on when it had been
  // handed the lock meanwhile: it never keeps a lock that nobody holds.
  struct Turn {
    AsyncMutex* mutex;
    std::shared_ptr<Ticket> ticket;
    bool taken = false;
    ~Turn() {
      if (taken) return;
      if (ticket->granted) {
        mutex->hand_on();
      } else {
        mutex->queue_.erase(ticket->place);
      }
    }
  };

  void unlock() { hand_on(); }
  // Passes the lock to the longest waiter, or frees it.
  void hand_on() {
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    std::shared_ptr<Ticket> next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
    next->waiters.notify_all();
  }

  bool locked_ = false;
  std::list<std::shared_ptr<Ticket>> queue_;
};

}  // namespace korvane

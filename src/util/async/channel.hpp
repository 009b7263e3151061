// The unbounded multi-producer channel: a queue that senders fill and one
// receiver drains, ending once every sender is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "util/async/async.hpp"
#include "util/async/wait.hpp"

namespace korvane {

// Asio's channel is bounded, cannot be waited on without taking a value, and
// does not end by itself once its last sender is gone; the worker's readers
// need all three, so this one is home-made.
template <class T>
struct ChannelState {
  std::deque<T> queue;
  // Every value queued and every value taken since the channel was made:
  // a count of the first marks a place in the order of values.
  std::uint64_t sent = 0;
  std::uint64_t taken = 0;
  size_t senders = 1;
  bool receiver_alive = true;
  detail::Waiters waiters;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_ || !s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    ++s_->sent;
    s_->waiters.notify_all();
    return true;
  }
  // Gives up this sender; the receiver sees the end once every sender is gone.
  void reset() {
    if (!s_) return;
    if (--s_->senders == 0) s_->waiters.notify_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

  // How many values wait in the queue.
  size_t queued() const { return s_ ? s_->queue.size() : 0; }
  // How many values were queued since the channel was made, by every
  // sender: the receiver has taken all of them once its taken() is as much.
  std::uint64_t sent() const { return s_ ? s_->sent : 0; }
  // Waits until fewer than `n` values wait or the receiver is gone: a
  // producer that can wait keeps a slow receiver's queue short.
  Task<void> until_fewer_than(size_t n) const {
    auto s = s_;
    if (!s) co_return;
    co_await detail::wait_until(s->waiters, [&] { return s->queue.size() < n || !s->receiver_alive; });
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or none once the queue is empty and every sender is gone.
  Task<std::optional<T>> recv() {
    auto s = s_;
    co_await detail::wait_until(s->waiters, [&] { return !s->queue.empty() || s->senders == 0; });
    co_return try_recv();
  }
  // Waits until a value is queued or every sender is gone, taking nothing.
  // Race this (not recv) against other waits: a losing wait then drops no
  // value, and the winner takes it with try_recv.
  Task<void> ready(OnCancel on_cancel = OnCancel::Throw) {
    auto s = s_;
    co_await detail::wait_until(
        s->waiters, [&] { return !s->queue.empty() || s->senders == 0; }, on_cancel);
  }
  std::optional<T> try_recv() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    ++s_->taken;
    s_->waiters.notify_all();
    return v;
  }
  // How many values were taken since the channel was made.
  std::uint64_t taken() const { return s_ ? s_->taken : 0; }
  // True once every sender is gone and nothing is left to read.
  bool finished() const { return s_->queue.empty() && s_->senders == 0; }

 private:
  void close() {
    if (!s_) return;
    s_->receiver_alive = false;
    // Dropped once the state says the receiver is gone: a value whose end
    // sends on this channel again finds it closed.
    std::deque<T> dropped;
    dropped.swap(s_->queue);
    s_->waiters.notify_all();
    s_.reset();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace korvane

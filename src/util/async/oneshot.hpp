// The one-shot channel: one value, or none when its sender goes without
// sending.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "util/async/async.hpp"
#include "util/async/wait.hpp"

namespace korvane {

template <class T>
struct OneshotState {
  std::optional<T> value;
  bool sender_done = false;
  detail::Waiters waiters;
};

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    finish();
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneshotSender() { finish(); }

  void send(T value) {
    if (!s_) return;
    s_->value = std::move(value);
    finish();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void finish() {
    if (!s_) return;
    s_->sender_done = true;
    s_->waiters.notify_all();
    s_.reset();
  }
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}

  // The value, or none when the sender was dropped without sending.
  Task<std::optional<T>> recv() {
    auto s = s_;
    co_await detail::wait_until(s->waiters, [&] { return s->sender_done; });
    co_return std::move(s->value);
  }
  // Waits until the value is sent or the sender is gone, taking nothing;
  // safe to race against other waits. take() then gives the value.
  Task<void> wait(OnCancel on_cancel = OnCancel::Throw) {
    auto s = s_;
    co_await detail::wait_until(s->waiters, [&] { return s->sender_done; }, on_cancel);
  }
  std::optional<T> take() { return std::move(s_->value); }
  bool ready() const { return s_->sender_done; }

 private:
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace korvane

// Racing a wait against another: the first to end wins, the other is
// cancelled and awaited, so nothing of the race runs on after it.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/async/async.hpp"
#include "util/async/timers.hpp"

namespace korvane {

namespace detail {

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;

template <class T>
Task<void> run_into(Task<T> task, std::optional<Slot<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out = true;
  } else {
    out.emplace(co_await std::move(task));
  }
}

}  // namespace detail

// True when `a` ends first, false when `b` does; the loser is cancelled and
// awaited. A wait that ends by cancellation loses to one that succeeds; any
// other exception ends the race at once, the other wait cancelled, and is
// rethrown. When both are cancelled (the caller's own cancellation, say) the
// first is rethrown as thrown.
Task<bool> ends_first(Task<void> a, Task<void> b);

// The step's result, unless `other` ends first: the step is then cancelled
// and on_other(other's value, if it has one) makes the result.
template <class T, class U, class OnOther>
Task<T> unless(Task<T> step, Task<U> other, OnOther on_other) {
  std::optional<T> done;
  std::optional<detail::Slot<U>> stopped;
  if (co_await ends_first(detail::run_into(std::move(step), done), detail::run_into(std::move(other), stopped)))
    co_return std::move(*done);
  if constexpr (std::is_void_v<U>) {
    co_return on_other();
  } else {
    co_return on_other(std::move(*stopped));
  }
}

// The step's value, or none when the time runs out first (the step is then
// cancelled). The limit counts from the moment the result is awaited.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_deadline(Task<T> step, std::chrono::steady_clock::time_point deadline) {
  std::optional<T> done;
  if (!co_await ends_first(detail::run_into(std::move(step), done), sleep_until(deadline)))
    co_return std::nullopt;
  co_return std::move(done);
}
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_deadline(Task<T> step, std::chrono::steady_clock::duration limit) {
  std::optional<T> done;
  if (!co_await ends_first(detail::run_into(std::move(step), done), sleep_for(limit))) co_return std::nullopt;
  co_return std::move(done);
}
// For a step without a value: whether it ended in time.
Task<bool> with_deadline(Task<void> step, std::chrono::steady_clock::time_point deadline);
Task<bool> with_deadline(Task<void> step, std::chrono::steady_clock::duration limit);

}  // namespace korvane

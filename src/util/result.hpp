// Result<T>: a value or an Error. Expected failures cross layers as values;
// exceptions are kept for programming errors.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"

namespace korvane {

// The variant's index tells the outcome: 0 for a value, 1 for an Error. Both constructors are
// implicit, so a function returns either one directly.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Accepts whatever T can be built from, such as a string literal for Result<std::string>. T,
  // Error and Result itself are shut out, so they reach the constructors above or the copy and
  // move.
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, Error> &&
                                          !std::is_same_v<std::decay_t<U>, Result>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Call only after ok(). Where NDEBUG removes the assert, std::get still throws
  // std::bad_variant_access on a failure.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds a context to a failure; a success passes through.
  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(message));
  }

 private:
  std::variant<T, Error> v_;
};

// With no value to hold, an empty optional means success, so a default-made Status is a success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only on a failure: once NDEBUG removes the assert, nothing checks the optional before it
  // is read.
  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }

  Result context(std::string message) && {
    if (ok()) return {};
    return std::move(*e_).context(std::move(message));
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace korvane

// Propagation helpers. KV_TRY(decl, expr) declares `decl` from a successful
// result or returns the error; KV_CO_TRY does the same with co_return.
#define KV_CONCAT_INNER(a, b) a##b
// The extra step expands __LINE__ to its number before ## pastes it; pasted directly, every
// temporary would get the same name.
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

#define KV_TRY(decl, expr) KV_TRY_IMPL(KV_CONCAT(kv_try_, __LINE__), decl, expr, return)
#define KV_CO_TRY(decl, expr) KV_TRY_IMPL(KV_CONCAT(kv_try_, __LINE__), decl, expr, co_return)
#define KV_TRY_IMPL(tmp, decl, expr, ret) \
  auto tmp = (expr);                      \
  if (!tmp.ok()) ret std::move(tmp).error(); \
  decl = std::move(tmp).value()

#define KV_CHECK(expr) KV_CHECK_IMPL(KV_CONCAT(kv_chk_, __LINE__), expr, return)
#define KV_CO_CHECK(expr) KV_CHECK_IMPL(KV_CONCAT(kv_chk_, __LINE__), expr, co_return)
// For results whose value is not wanted, Status included, which has no value() for KV_TRY to call.
// The do-while makes it a single statement, fit for an `if` without braces.
#define KV_CHECK_IMPL(tmp, expr, ret) \
  do {                                \
    auto tmp = (expr);                \
    if (!tmp.ok()) ret std::move(tmp).error(); \
  } while (0)

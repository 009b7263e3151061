// One task run to its end on an event loop of its own.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "util/async/async.hpp"

namespace korvane {

// Runs one task to completion on a fresh event loop in the calling thread
// and returns its result (exceptions are rethrown). For main and tests.
template <class T>
T block_on(Task<T> task) {
  asio::io_context io;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr err;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          out = true;
        } else {
          out = co_await std::move(task);
        }
      },
      [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace korvane

// Hierarchical cancellation: the tokens that carry a stop down from its
// owner to what it started.
#pragma once

#include <memory>
#include <utility>

#include "util/async/async.hpp"

namespace korvane {

// A token that can be cancelled once; cancelling a token cancels every child
// made from it, and a child made from a cancelled token starts cancelled.
class CancellationToken {
 public:
  CancellationToken();
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled.
  Task<void> cancelled(OnCancel on_cancel = OnCancel::Throw) const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace korvane

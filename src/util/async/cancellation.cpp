/*
 * Keeps tokens as shared states in a tree whose parents hold their children weakly; cancel walks
 * down it, setting flags and waking the coroutines that wait in cancelled.
 */
#include "util/async/cancellation.hpp"

#include <algorithm>
#include <vector>

#include "util/async/wait.hpp"

namespace korvane {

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
    // Expired children go whenever a new one is added, so a long-lived parent does not pile up
    // entries for short-lived ones.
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
    // A cancelled state has already handed on its children, and child() adds none to it, so the
    // walk can stop here.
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

}  // namespace korvane

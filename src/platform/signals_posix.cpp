#include "platform/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/signal_set.hpp>

#include "platform/process.hpp"

namespace korvane::platform {

struct SignalWatch::Impl {
  explicit Impl(Executor ex) : set(ex) {}
  asio::signal_set set;
};

namespace {

Task<void> forward(std::shared_ptr<SignalWatch::Impl> impl, Sender<int> tx) {
  for (;;) {
    boost::system::error_code ec;
    int sig = co_await impl->set.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    tx.send(sig);
  }
}

}  // namespace

SignalWatch::SignalWatch(Executor ex, const std::vector<int>& signals) : impl_(std::make_shared<Impl>(ex)) {
  auto [tx, rx] = make_channel<int>();
  received_ = std::move(rx);
  boost::system::error_code ec;
  for (int sig : signals) {
    impl_->set.add(sig, ec);
    if (ec) return;  // tx dropped: the channel reports the end
  }
  task_ = spawn_task(ex, forward(impl_, std::move(tx)));
}

SignalWatch::~SignalWatch() {
  // Cleared at once, not when the forwarding task ends: from here on the
  // signals have their default effect again.
  boost::system::error_code ignored;
  impl_->set.clear(ignored);
  impl_->set.cancel(ignored);
}

const std::vector<int>& stop_signals() {
  static const std::vector<int> signals{SIGINT, SIGTERM, SIGHUP};
  return signals;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

void end_by_signal(int sig) {
  kill_all_child_groups();
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // a signal whose default is not to end the process
}

}  // namespace korvane::platform

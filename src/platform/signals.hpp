// The signals that ask the worker to stop: Ctrl-C (SIGINT), a service
// manager's SIGTERM and a closed terminal's SIGHUP. While a watch for a
// signal lives, that signal no longer ends the process; the watcher decides.
#pragma once

#include <vector>
#include <memory>
#include <string>

#include "util/async/channel.hpp"
#include "util/async/join_handle.hpp"

namespace korvane::platform {

// Each caught signal as a value on a channel, in order of arrival, so it can
// be raced with other waits. The channel ends at once when the signals
// cannot be watched on this host.
class SignalWatch {
 public:
  SignalWatch(Executor ex, const std::vector<int>& signals);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  Receiver<int>& received() { return received_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  Receiver<int> received_;
  JoinHandle task_;
};

// SIGINT, SIGTERM and SIGHUP.
const std::vector<int>& stop_signals();

// "SIGINT", "SIGTERM", "SIGHUP", else "signal {}".
std::string signal_name(int sig);

// Ends the process at once as the signal itself would: the groups of the
// children still running are killed first, since no owner will close them.
[[noreturn]] void end_by_signal(int sig);

}  // namespace korvane::platform

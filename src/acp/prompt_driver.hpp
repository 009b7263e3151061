// One way to drive a prompt, whoever starts it: send session/prompt, hand
// every notice of the agent to the prompt's owner until the reply comes
// (the notices the agent wrote before its reply, and none it wrote after,
// by the order of its lines, not by when they are read), and
// wake the owner for whatever else it waits on meanwhile (stop requests, its
// own alarms, an agent gone quiet). The owner keeps only what it does with a
// notice and with each wake-up (PromptOwner).
//
// The driver waits on all of its sources at once and serves one ready
// source at a time, looking at them from the one after the source served
// last, so none can starve the others; notices are taken a short run at a
// time. While it drives, the agent's reader may wait for it (pace_notices):
// it takes every notice as it comes, and the owner is busy elsewhere only
// inside a hook.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "acp/agent_notice.hpp"
#include "acp/connection.hpp"
#include "util/async/cancellation.hpp"
#include "util/async/channel.hpp"
#include "util/result.hpp"

namespace korvane {

// Why the owner is asked to stop the agent.
enum class StopRequest {
  Cancelled,    // the token given to stop_when was cancelled
  TimedOut,     // the time given to stop_at has come
  Interrupted,  // a value came on the channel given to stop_on_each (Ctrl-C)
};

// An alarm of the owner's (PromptDriver::add_alarm).
using PromptAlarm = std::size_t;

// What the owner of a prompt does with what the driver wakes it for. Every
// hook runs on the driver's coroutine, one at a time; the sources are
// looked at again after each.
class PromptOwner {
 public:
  // One notice, in arrival order; also those still queued when the prompt
  // ends, however it ends, but for those the agent wrote after its reply.
  virtual void notice(AgentNotice&& notice) = 0;
  // A stop was asked for. Job cancellation and the time-out ask for the one
  // stop: each at most once, and neither once any stop was asked. Every
  // value on the stop_on_each channel asks again.
  virtual Task<void> stop(StopRequest) { co_return; }
  // The alarm came due; it stays off until it is set again. A stop reason
  // ends the prompt with it, as if the agent had replied with that reason.
  virtual Task<std::optional<std::string>> alarm(PromptAlarm) { co_return std::nullopt; }
  // How long the agent may send nothing before quiet() is called, asked
  // before every look at the sources; none while the owner needs no such
  // wake. quiet() comes at most once for each stretch without notices,
  // the first counting from the start of the prompt.
  virtual std::optional<std::chrono::steady_clock::duration> quiet_limit() const { return std::nullopt; }
  virtual void quiet() {}
  // Nothing is ready: the driver sleeps next. What the owner holds back for
  // a pause in the stream goes out here.
  virtual void idle() {}

 protected:
  ~PromptOwner() = default;
};

class PromptDriver {
 public:
  using Clock = std::chrono::steady_clock;

  // Drives prompts of the session `session_id` on `conn`, which must outlive it.
  PromptDriver(AcpConnection& conn, std::string session_id);

  // The stop sources; set them before run. The token and the channel are
  // borrowed and must outlive the run.
  void stop_when(const CancellationToken& token);
  void stop_at(Clock::time_point time_out);
  void stop_on_each(Receiver<int>& requests);

  // A new alarm, due at `at` (never when left out). Alarms may be set from
  // the hooks.
  PromptAlarm add_alarm(Clock::time_point at = Clock::time_point::max());
  void set_alarm(PromptAlarm alarm, Clock::time_point at);

  // Sends the prompt and serves the sources until the reply, or until an
  // alarm ends the prompt: the stop reason, or the prompt's error. Dropping
  // the run abandons a prompt the agent has not answered. Runs once.
  Task<Result<std::string>> run(std::string text, PromptOwner& owner);

 private:
  enum Source : std::size_t { kReply, kNotices, kCancellation, kTimeOut, kInterrupt, kQuiet, kFirstAlarm };
  struct Turn;

  Task<std::optional<Result<std::string>>> serve_next(Turn& turn);
  Task<void> wait_for_any(Turn& turn, Clock::time_point wake);
  void take_notices(Turn& turn, AgentNotice&& first, Clock::time_point now);
  void take_reply(Turn& turn);
  // Whether the next queued notice is the turn's: it came before the reply,
  // or there is no reply yet.
  bool turn_notice_due(const Turn& turn) const;

  AcpConnection& conn_;
  std::string session_id_;
  const CancellationToken* cancellation_ = nullptr;
  Clock::time_point time_out_ = Clock::time_point::max();
  Receiver<int>* interrupts_ = nullptr;
  std::vector<Clock::time_point> alarms_;
  bool stop_asked_ = false;
  bool notices_closed_ = false;
  bool interrupts_closed_ = false;
  bool quiet_served_ = false;
  Clock::time_point last_notice_;
  std::size_t next_source_ = 0;
};

}  // namespace korvane

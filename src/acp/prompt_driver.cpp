#include "acp/prompt_driver.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "acp/acp_client.hpp"

namespace korvane {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How many notices one serving of the notices takes at most: a short run
// queued behind the first goes without a look at every source each; the
// other sources wait no longer than that takes.
constexpr std::size_t kNoticeRun = 32;

// The waits are raced, and end quietly when they lose (see OnCancel).
constexpr OnCancel kLoses = OnCancel::Return;

// Turned on for a run: the driver takes every notice as it comes.
struct PacedNotices {
  explicit PacedNotices(ConnectionCore& core) : core(core) { core.pace_notices = true; }
  ~PacedNotices() { core.pace_notices = false; }
  PacedNotices(const PacedNotices&) = delete;
  PacedNotices& operator=(const PacedNotices&) = delete;
  ConnectionCore& core;
};

}  // namespace

// What one run waits on besides the driver's own sources.
struct PromptDriver::Turn {
  // The prompt's reply slot, completed by the agent's reader as it reads the
  // reply's line: once it is, no notice read after it is taken.
  OneshotReceiver<RpcReply>& reply;
  PromptOwner& owner;
  // The reply once taken (the stop reason or the error), and how many
  // notices of the channel came before it: those after it are not the turn's.
  std::optional<Result<std::string>> replied;
  std::optional<std::uint64_t> notices_end;
};

PromptDriver::PromptDriver(AcpConnection& conn, std::string session_id)
    : conn_(conn), session_id_(std::move(session_id)) {}

void PromptDriver::stop_when(const CancellationToken& token) { cancellation_ = &token; }
void PromptDriver::stop_at(Clock::time_point time_out) { time_out_ = time_out; }
void PromptDriver::stop_on_each(Receiver<int>& requests) { interrupts_ = &requests; }

PromptAlarm PromptDriver::add_alarm(Clock::time_point at) {
  alarms_.push_back(at);
  return alarms_.size() - 1;
}
void PromptDriver::set_alarm(PromptAlarm alarm, Clock::time_point at) { alarms_.at(alarm) = at; }

Task<Result<std::string>> PromptDriver::run(std::string text, PromptOwner& owner) {
  // The slot is the pending request's own: dropping it on return abandons
  // a prompt the agent never answered.
  SentRequest prompt = send_prompt(conn_, session_id_, text);
  PacedNotices paced(*conn_.core);
  last_notice_ = Clock::now();
  Turn turn{prompt.reply, owner, std::nullopt, std::nullopt};
  if (!prompt.sent) turn.replied = Result<std::string>(Error("agent is not running"));
  std::optional<Result<std::string>> end;
  while (!end) end = co_await serve_next(turn);
  // Every notice the agent sent before its reply is already queued, and
  // goes to the owner before the prompt's end does; those it wrote after
  // the reply stay queued, however soon they followed it. A prompt that
  // ended otherwise (an error, an alarm) hands over all that are queued.
  while (turn_notice_due(turn)) {
    auto notice = conn_.notices.try_recv();
    if (!notice) break;
    owner.notice(std::move(*notice));
  }
  co_return std::move(*end);
}

bool PromptDriver::turn_notice_due(const Turn& turn) const {
  return !turn.notices_end || conn_.notices.taken() < *turn.notices_end;
}

void PromptDriver::take_reply(Turn& turn) {
  if (turn.replied || !turn.reply.ready()) return;
  Result<RpcResult> reply = request_result(kPromptMethod, turn.reply.take());
  if (!reply.ok()) {
    turn.replied = Result<std::string>(std::move(reply).error());
    return;
  }
  turn.notices_end = reply.value().notices_before;
  turn.replied = Result<std::string>(prompt_stop_reason(reply.value()));
}

void PromptDriver::take_notices(Turn& turn, AgentNotice&& first, Clock::time_point now) {
  turn.owner.notice(std::move(first));
  for (std::size_t i = 1; i < kNoticeRun && turn_notice_due(turn); ++i) {
    auto more = conn_.notices.try_recv();
    if (!more) break;
    turn.owner.notice(std::move(*more));
  }
  last_notice_ = now;
  quiet_served_ = false;
}

// One serving: the first ready source, looked at from the one after the
// source served last; sleeps until something can make progress when none
// is. The prompt's end when it ended.
Task<std::optional<Result<std::string>>> PromptDriver::serve_next(Turn& turn) {
  const std::size_t sources = kFirstAlarm + alarms_.size();
  bool yielded = false;
  for (;;) {
    // Taken as soon as it is there: from then on only the notices before it
    // are served.
    take_reply(turn);
    const auto now = Clock::now();
    const auto quiet = quiet_served_ ? std::nullopt : turn.owner.quiet_limit();
    for (std::size_t i = 0; i < sources; ++i) {
      const std::size_t source = (next_source_ + i) % sources;
      switch (source) {
        case kReply:
          if (!turn.replied) continue;
          next_source_ = source + 1;
          co_return std::move(*turn.replied);
        case kNotices: {
          if (notices_closed_ || !turn_notice_due(turn)) continue;
          std::optional<AgentNotice> notice = conn_.notices.try_recv();
          if (!notice) {
            notices_closed_ = conn_.notices.finished();
            continue;
          }
          next_source_ = source + 1;
          take_notices(turn, std::move(*notice), now);
          co_return std::nullopt;
        }
        case kCancellation:
          if (stop_asked_ || !cancellation_ || !cancellation_->is_cancelled()) continue;
          next_source_ = source + 1;
          stop_asked_ = true;
          co_await turn.owner.stop(StopRequest::Cancelled);
          co_return std::nullopt;
        case kTimeOut:
          if (stop_asked_ || now < time_out_) continue;
          next_source_ = source + 1;
          stop_asked_ = true;
          co_await turn.owner.stop(StopRequest::TimedOut);
          co_return std::nullopt;
        case kInterrupt:
          if (!interrupts_ || interrupts_closed_) continue;
          if (!interrupts_->try_recv()) {
            interrupts_closed_ = interrupts_->finished();
            continue;
          }
          next_source_ = source + 1;
          stop_asked_ = true;
          co_await turn.owner.stop(StopRequest::Interrupted);
          co_return std::nullopt;
        case kQuiet:
          if (!quiet || now < last_notice_ + *quiet) continue;
          next_source_ = source + 1;
          quiet_served_ = true;
          turn.owner.quiet();
          co_return std::nullopt;
        default: {
          const PromptAlarm alarm = source - kFirstAlarm;
          if (now < alarms_[alarm]) continue;
          next_source_ = source + 1;
          alarms_[alarm] = Clock::time_point::max();
          std::optional<std::string> stop_reason = co_await turn.owner.alarm(alarm);
          if (stop_reason) co_return Result<std::string>(std::move(*stop_reason));
          co_return std::nullopt;
        }
      }
    }
    // The agent's reader often has the next lines ready behind this task:
    // one turn of the event loop lets it queue them, which is far cheaper
    // than waiting on every source at once (the waits that lose are ended).
    if (!yielded) {
      yielded = true;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    yielded = false;
    turn.owner.idle();
    auto wake = Clock::time_point::max();
    for (const auto at : alarms_) wake = std::min(wake, at);
    if (!stop_asked_) wake = std::min(wake, time_out_);
    if (quiet) wake = std::min(wake, last_notice_ + *quiet);
    co_await wait_for_any(turn, wake);
  }
}

// Until a source may be ready or `wake` has come. Every wait takes nothing,
// so the ones that lose drop nothing; a source that cannot wake the driver
// is not waited on.
Task<void> PromptDriver::wait_for_any(Turn& turn, Clock::time_point wake) {
  Task<void> waits[5];
  std::size_t n = 0;
  waits[n++] = turn.reply.wait(kLoses);
  if (!notices_closed_) waits[n++] = conn_.notices.ready(kLoses);
  if (wake != Clock::time_point::max()) waits[n++] = sleep_until(wake, kLoses);
  if (cancellation_ && !stop_asked_) waits[n++] = cancellation_->cancelled(kLoses);
  if (interrupts_ && !interrupts_closed_) waits[n++] = interrupts_->ready(kLoses);
  switch (n) {
    case 1:
      co_await std::move(waits[0]);
      break;
    case 2:
      co_await (std::move(waits[0]) || std::move(waits[1]));
      break;
    case 3:
      co_await (std::move(waits[0]) || std::move(waits[1]) || std::move(waits[2]));
      break;
    case 4:
      co_await (std::move(waits[0]) || std::move(waits[1]) || std::move(waits[2]) || std::move(waits[3]));
      break;
    default:
      co_await (std::move(waits[0]) || std::move(waits[1]) || std::move(waits[2]) || std::move(waits[3]) ||
                std::move(waits[4]));
      break;
  }
}

}  // namespace korvane

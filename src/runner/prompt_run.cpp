#include "runner/prompt_run.hpp"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "acp/acp_client.hpp"
#include "builtin/step_outputs.hpp"
#include "events/coded_error.hpp"
#include "events/job_event_log.hpp"
#include "events/job_event.hpp"
#include "runner/runner_log.hpp"
#include "util/log.hpp"

namespace korvane {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Where the grace timer waits until a stop is asked for.
constexpr auto kParkedGrace = std::chrono::seconds(31'536'000);

// The pass's waits are raced, and end quietly when they lose (see OnCancel).
constexpr OnCancel kLoses = OnCancel::Return;

Task<void> wait_forever() { co_await sleep_until(Clock::time_point::max(), kLoses); }

// The waits of arms that can be off; an arm that is off never wakes the pass.
Task<void> notice_ready(Receiver<AgentNotice>& notices, bool closed) {
  if (closed) {
    co_await wait_forever();
  } else {
    co_await notices.ready(kLoses);
  }
}
Task<void> cancellation_seen(const CancellationToken& token, bool off) {
  if (off) {
    co_await wait_forever();
  } else {
    co_await token.cancelled(kLoses);
  }
}

void close_notices(AcpConnection& conn) { conn.notices = Receiver<AgentNotice>(); }

Task<void> close_freecad_if_needed(const PromptSetup& setup, JobEventLog& events) {
  if (setup.baseline && setup.freecad) co_await close_freecad_leftovers(*setup.freecad, *setup.baseline, events);
}

enum class Arm { Prompt = 0, Notice, Tick, Cancellation, TimeOut, Grace };
constexpr int kNoticeRun = 32;
constexpr int kArmCount = 6;

struct LoopState {
  StopCause cause = StopCause::None;
  Clock::time_point timeout_at;
  Clock::time_point grace_at;
  Clock::time_point next_tick;
};

// One pass: the first ready arm, checked from a random start in the fixed
// cyclic order; sleeps until something can make progress when none is.
// A notice found ready is taken into `notice`.
Task<Arm> select_arm(AcpConnection& conn, OneshotReceiver<Result<std::string>>& reply, LoopState& st,
                     const CancellationToken& token, std::mt19937& rng, std::optional<AgentNotice>& notice) {
  const bool stop_set = st.cause != StopCause::None;
  bool notices_closed = false;
  bool yielded = false;
  for (;;) {
    const int start = static_cast<int>(rng() % kArmCount);
    const auto now = Clock::now();
    for (int i = 0; i < kArmCount; ++i) {
      switch (static_cast<Arm>((start + i) % kArmCount)) {
        case Arm::Prompt:
          if (reply.ready()) co_return Arm::Prompt;
          break;
        case Arm::Notice:
          if (notices_closed) break;
          if ((notice = conn.notices.try_recv())) co_return Arm::Notice;
          if (conn.notices.finished()) notices_closed = true;
          break;
        case Arm::Tick:
          if (now >= st.next_tick) co_return Arm::Tick;
          break;
        case Arm::Cancellation:
          if (!stop_set && token.is_cancelled()) co_return Arm::Cancellation;
          break;
        case Arm::TimeOut:
          if (!stop_set && now >= st.timeout_at) co_return Arm::TimeOut;
          break;
        case Arm::Grace:
          if (now >= st.grace_at) co_return Arm::Grace;
          break;
      }
    }
    // The agent's reader often has the next lines ready behind this task:
    // one turn of the event loop lets it queue them, which is far cheaper
    // than waiting on every arm at once (the waits that lose are ended).
    if (!yielded) {
      yielded = true;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    yielded = false;
    auto wake = std::min(st.next_tick, st.grace_at);
    if (!stop_set) wake = std::min(wake, st.timeout_at);
    co_await (reply.wait(kLoses) || sleep_until(wake, kLoses) || notice_ready(conn.notices, notices_closed) ||
              cancellation_seen(token, stop_set));
  }
}

// The loop itself: ends with the prompt's stop reason (or "cancelled" when
// the grace ran out) or with the session's error.
Task<Result<std::string>> prompt_loop(AcpConnection& conn, const std::string& session_id, const PromptSetup& setup,
                                      JobEventLog& events, const CancellationToken& token, StopCause& cause) {
  auto ex = co_await asio::this_coro::executor;
  auto [reply_tx, reply_rx] = make_oneshot<Result<std::string>>();
  auto done = std::make_shared<OneshotSender<Result<std::string>>>(std::move(reply_tx));
  // Dropped on return, which abandons a prompt the agent never answered.
  JoinHandle prompt = start_prompt(ex, conn, session_id, setup.prompt,
                                   [done](Result<std::string> stop_reason) { done->send(std::move(stop_reason)); });

  // The loop takes every notice, but not while it writes events.
  conn.core->pace_notices = true;
  struct StopPacing {
    ConnectionCore& core;
    ~StopPacing() { core.pace_notices = false; }
  } stop_pacing{*conn.core};

  const auto now = Clock::now();
  LoopState st{StopCause::None, now + setup.timeout, now + kParkedGrace, now};
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    std::optional<AgentNotice> notice;
    switch (co_await select_arm(conn, reply_rx, st, token, rng, notice)) {
      case Arm::Prompt: {
        cause = st.cause;
        std::optional<Result<std::string>> got = reply_rx.take();
        if (!got) co_return Error("agent dropped request").context("ACP session/prompt");
        co_return std::move(*got);
      }
      case Arm::Notice:
        events.translate(std::move(*notice));
        // A short run of the notices queued behind it goes without a pass
        // each; the other arms wait no longer than that takes.
        for (int i = 1; i < kNoticeRun; ++i) {
          auto more = conn.notices.try_recv();
          if (!more) break;
          events.translate(std::move(*more));
        }
        break;
      case Arm::Tick:
        // Ticks missed during a slow flush follow at once.
        st.next_tick += setup.timings.event_tick;
        co_await events.flush_tick();
        break;
      case Arm::Cancellation:
        st.cause = StopCause::Cancelled;
        events.stop_recording();
        send_session_cancel(conn, session_id);
        // The grace is the agent's from the session/cancel it was sent, also
        // when the job was cancelled while the agent was still starting.
        st.grace_at = Clock::now() + setup.timings.cancel_grace;
        break;
      case Arm::TimeOut:
        st.cause = StopCause::TimedOut;
        co_await events.record(timed_out_event(static_cast<std::uint64_t>(setup.timeout.count())));
        send_session_cancel(conn, session_id);
        st.grace_at = Clock::now() + setup.timings.cancel_grace;
        break;
      case Arm::Grace:
        log::warn(kRunnerTarget, kGraceExpiredWarning);
        cause = st.cause;
        co_return std::string(kGraceStopReason);
    }
  }
}

}  // namespace

Task<Error> end_failed_agent(AcpConnection conn, Error error, const PromptSetup& setup, JobEventLog& events) {
  log::warn(kRunnerTarget, "agent failed: " + error.one_line() + "\nagent stderr:\n" + stderr_tail(conn),
            {{"job", setup.job_id}});
  close_notices(conn);
  co_await close_agent(std::move(conn));
  co_await close_freecad_if_needed(setup, events);
  co_return error;
}

Task<Result<PromptEnd>> run_prompt(AgentRun agent, const PromptSetup& setup, JobEventLog& events,
                                   CancellationToken job_token) {
  AcpConnection& conn = agent.conn;
  PromptEnd end;
  Result<std::string> stopped = co_await prompt_loop(conn, agent.session_id, setup, events, job_token, end.cause);
  if (!stopped.ok()) co_return co_await end_failed_agent(std::move(conn), std::move(stopped).error(), setup, events);

  end.stop_reason = std::move(stopped).value();
  // Every update the agent sent before its reply is already queued.
  while (auto notice = conn.notices.try_recv()) events.translate(std::move(*notice));
  if (end.cause == StopCause::None) events.end_turn();
  close_notices(conn);
  co_await close_agent(std::move(conn));
  co_await close_freecad_if_needed(setup, events);

  co_await events.flush();
  end.summary = events.summary();
  co_return end;
}

Task<Decision> decide_outcome(const PromptEnd& end, const PromptSetup& setup,
                              const std::optional<OpenedFolder>& outputs, JobEventLog& events) {
  Decision d{end.summary, std::nullopt};
  const std::string secs = std::to_string(setup.timeout.count());
  if (end.cause == StopCause::TimedOut) {
    d.pending_failure = Error("job timed out after " + secs + "s");
    co_return d;
  }
  if (end.stop_reason != kDefaultStopReason) {
    d.pending_failure = Error("agent stopped early: " + end.stop_reason);
    co_return d;
  }
  if (!setup.builtin) co_return d;

  // An `outputs` that is no folder of the workspace holds no model.
  Result<std::vector<std::string>> models =
      outputs ? collect_step_outputs(*outputs, d.summary) : Result<std::vector<std::string>>(no_step_output_error());
  if (!models.ok()) {
    co_await events.record(error_event(models.error()));
    d.pending_failure = std::move(models).error();
  } else {
    co_await events.record(models_ready_event(models.value()));
  }
  co_return d;
}

}  // namespace korvane

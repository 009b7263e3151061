#include "runner/prompt_run.hpp"

#include "acp/acp_client.hpp"
#include "acp/prompt_driver.hpp"
#include "builtin/step_outputs.hpp"
#include "events/coded_error.hpp"
#include "events/job_event_log.hpp"
#include "events/job_event.hpp"
#include "util/log_targets.hpp"
#include "util/log.hpp"

namespace korvane {

using Clock = std::chrono::steady_clock;

namespace {

void close_notices(AcpConnection& conn) { conn.notices = Receiver<AgentNotice>(); }

Task<void> close_freecad_if_needed(const PromptSetup& setup, JobEventLog& events) {
  if (setup.baseline && setup.freecad) co_await close_freecad_leftovers(*setup.freecad, *setup.baseline, events);
}

// What a job does with its prompt's wake-ups: notices become job events,
// written on every tick; a cancellation or the time-out asks the agent to
// stop and gives it the grace, after which the prompt ends as cancelled.
class JobPrompt final : public PromptOwner {
 public:
  JobPrompt(PromptDriver& driver, AcpConnection& conn, const std::string& session_id, const PromptSetup& setup,
            JobEventLog& events)
      : driver_(driver), conn_(conn), session_id_(session_id), setup_(setup), events_(events), turn_(session_id) {
    // The first tick is due at once.
    next_tick_ = Clock::now();
    tick_ = driver_.add_alarm(next_tick_);
    grace_ = driver_.add_alarm();
  }

  StopCause cause() const { return cause_; }
  const TurnNotes& turn() const { return turn_; }

  void notice(AgentNotice&& notice) override {
    turn_.note(notice);
    events_.translate(std::move(notice));
  }

  Task<void> stop(StopRequest why) override {
    if (why == StopRequest::TimedOut) {
      cause_ = StopCause::TimedOut;
      co_await events_.record(timed_out_event(static_cast<std::uint64_t>(setup_.timeout.count())));
    } else {
      cause_ = StopCause::Cancelled;
    }
    send_session_cancel(conn_, session_id_);
    // The grace is the agent's from the session/cancel it was sent, also
    // when the job was cancelled while the agent was still starting.
    driver_.set_alarm(grace_, Clock::now() + setup_.timings.cancel_grace);
    // Nothing the agent sends from here on is recorded; the write of what
    // belonged to the ticks before the cancel runs while the agent stops.
    if (cause_ == StopCause::Cancelled) co_await events_.stop_recording_at_cancel();
  }

  Task<std::optional<std::string>> alarm(PromptAlarm alarm) override {
    if (alarm == grace_) {
      log::warn(kRunnerTarget, kGraceExpiredWarning);
      co_return std::string(kGraceStopReason);
    }
    // Ticks missed during a slow flush follow at once.
    next_tick_ += setup_.timings.event_tick;
    driver_.set_alarm(tick_, next_tick_);
    co_await events_.flush_tick();
    co_return std::nullopt;
  }

 private:
  PromptDriver& driver_;
  AcpConnection& conn_;
  const std::string& session_id_;
  const PromptSetup& setup_;
  JobEventLog& events_;
  StopCause cause_ = StopCause::None;
  TurnNotes turn_;
  Clock::time_point next_tick_;
  PromptAlarm tick_ = 0;
  PromptAlarm grace_ = 0;
};

// Ends with the prompt's stop reason (or "cancelled" when the grace ran
// out) or with the session's error; every notice is translated and noted
// in `end` by then.
Task<Result<std::string>> prompt_loop(AcpConnection& conn, const std::string& session_id, const PromptSetup& setup,
                                      JobEventLog& events, const CancellationToken& token, PromptEnd& end) {
  PromptDriver driver(conn, session_id);
  driver.stop_when(token);
  driver.stop_at(Clock::now() + setup.timeout);
  JobPrompt job(driver, conn, session_id, setup, events);
  Result<std::string> stopped = co_await driver.run(setup.prompt, job);
  end.cause = job.cause();
  end.turn = job.turn();
  co_return stopped;
}

}  // namespace

Task<Error> end_failed_agent(AcpConnection conn, Error error, const PromptSetup& setup, JobEventLog& events) {
  log::warn(kRunnerTarget, "agent failed: " + error.one_line() + "\nagent stderr:\n" + stderr_tail(conn),
            {{"job", setup.job_id}});
  events.close_open_calls(kAgentFailedCallText);
  close_notices(conn);
  co_await close_agent(std::move(conn));
  co_await close_freecad_if_needed(setup, events);
  co_return error;
}

Task<Result<PromptEnd>> run_prompt(AgentRun agent, const PromptSetup& setup, JobEventLog& events,
                                   CancellationToken job_token) {
  AcpConnection& conn = agent.conn;
  PromptEnd end;
  Result<std::string> stopped = co_await prompt_loop(conn, agent.session_id, setup, events, job_token, end);
  if (!stopped.ok()) co_return co_await end_failed_agent(std::move(conn), std::move(stopped).error(), setup, events);

  end.stop_reason = std::move(stopped).value();
  if (end.cause == StopCause::None) events.end_turn();
  // The agent is closed next, and what it still runs ends with it; only an
  // owner's cancel leaves the job's rows as they stood.
  if (end.cause == StopCause::TimedOut) events.close_open_calls(kTimedOutCallText);
  if (end.cause == StopCause::None) events.close_open_calls(kTurnEndedCallText);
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
  // The turn fails with what the engine said of the failure, whatever its
  // stop reason; the summary keeps the job's replies.
  if (end.turn.failed()) {
    d.pending_failure = failed_turn_error(events.failed_turn_text(end.turn));
    co_return d;
  }
  if (end.stop_reason != kDefaultStopReason) {
    // The worker asked for no stop here (a cancelled run is not decided, a
    // timed-out one ended above): a cancel after a refusal is the agent's
    // own answer to the refusal.
    const bool after_refusal = end.turn.refused_permission() && end.stop_reason == kCancelledStopReason;
    d.pending_failure = Error(after_refusal ? std::string(kStoppedAfterRefusalText)
                                            : "agent stopped early: " + end.stop_reason);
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

/*
 * Works out what a job needs and then brings its agent to an open session. plan_job gathers
 * prompt, engine and servers into a JobPlan; start_agent spawns the process from it and lets
 * open_session send the start requests in order: initialize, new session, permission policy,
 * effort. One StartLimit spans them all, so time spent on an early request is gone for the later
 * ones. An error before or at the spawn simply returns, while a later one goes through
 * end_failed_agent.
 */
#include "runner/agent_start.hpp"

#include "acp/acp_client.hpp"
#include "builtin/builtin_job.hpp"
#include "events/job_event_log.hpp"
#include "events/job_event.hpp"

namespace korvane {

using Clock = std::chrono::steady_clock;

Result<const BuiltinAgent*> job_builtin_agent(const Job& job) {
  // The null pointer is a success value: it selects the generic prompt and the full server list in
  // plan_job, unlike the error below, which ends the plan.
  if (!job.builtin_agent) return static_cast<const BuiltinAgent*>(nullptr);
  if (const BuiltinAgent* agent = find_builtin_agent(*job.builtin_agent)) return agent;
  return Error("this worker does not know built-in agent " + *job.builtin_agent);
}

Task<Result<JobPlan>> plan_job(const RunnerContext& context, const Job& job, const JobWorkspace& workspace,
                               const std::vector<std::string>& input_names, JobEventLog& events) {
  JobPlan plan;
  KV_CO_TRY(plan.builtin, job_builtin_agent(job));
  plan.options = read_job_options(job.options);

  if (plan.builtin) {
    // The builder wants absolute folders; the canonical workspace holds the
    // same `inputs` whatever form the work root was given in.
    KV_CO_TRY(PreparedBuiltinJob prepared,
              co_await prepare_builtin_job(workspace.canonical, workspace.canonical / "inputs", plan.options, job.id));
    // Recorded before the engine is looked up, so a job that then fails for its engine has already
    // reported its drawings.
    co_await events.record(drawings_found_event(prepared.drawings));
    plan.prompt = std::move(prepared.prompt);
  } else {
    plan.prompt = generic_prompt(job, workspace.canonical, input_names);
  }

  KV_CO_TRY(plan.engine, engine_for_job(context.engines, context.unsubscribed_engines, job.engine));

  if (plan.builtin) {
    plan.mcp_servers = builtin_mcp_servers(plan.builtin->required_mcp_servers, context.host_tools);
  } else {
    plan.mcp_servers = all_mcp_servers(context.host_tools.mcp_servers);
  }
  co_return plan;
}

std::string agent_label(const Json& initialize_reply) { return agent_display_name(initialize_reply); }

namespace {

// Bounds the start requests, which carry no limit of their own: the job
// time-out counted from the agent's start, or the cancel grace counted from
// the first moment the job was seen cancelled.
class StartLimit {
 public:
  StartLimit(CancellationToken token, Clock::duration timeout, Clock::duration grace)
      : token_(std::move(token)), timeout_at_(Clock::now() + timeout), grace_(grace) {}

  // Completes with the reason once the limit is reached.
  Task<std::string> reached() {
    // The moment is kept across requests, so a cancel seen during one step does not win a fresh
    // grace for the next.
    if (!cancel_seen_) {
      if (!co_await with_deadline(token_.cancelled(), timeout_at_)) co_return timed_out_text();
      cancel_seen_ = Clock::now();
    }
    // With the time-out at 600s and a grace of 10s, a cancel seen at 100s gives up at 110s. One
    // seen at 595s gives up at 600s and is reported as a time-out, leaving gave_up_after_cancel_
    // false.
    auto at = std::min(*cancel_seen_ + grace_, timeout_at_);
    co_await sleep_until(at);
    if (at == timeout_at_) co_return timed_out_text();
    gave_up_after_cancel_ = true;
    co_return "the agent did not answer after the job was cancelled";
  }

  bool gave_up_after_cancel() const { return gave_up_after_cancel_; }

  // Lets the step and the limit run against each other and turns the limit's reason into the
  // step's error. reached() is a coroutine on this object, so the StartLimit must outlive the
  // step; start_agent keeps it in its own frame.
  template <class T>
  Task<Result<T>> bound(Task<Result<T>> step) {
    return unless(std::move(step), reached(), [](std::string why) { return Result<T>(Error(std::move(why))); });
  }

 private:
  std::string timed_out_text() const {
    // start_ is declared before timeout_at_ and so reads the clock first. The difference is
    // therefore never below the timeout, and the cast, which drops fractions, prints 600 for 600s;
    // the other order could print 599.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_at_ - start_).count();
    return "the agent did not start within " + std::to_string(secs) + "s";
  }

  CancellationToken token_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point timeout_at_;
  Clock::duration grace_;
  std::optional<Clock::time_point> cancel_seen_;
  bool gave_up_after_cancel_ = false;
};

// Steps after the process started; a failure leaves the agent to the caller.
Task<Status> open_session(AcpConnection& conn, const JobPlan& plan, const JobWorkspace& workspace,
                          PermissionPolicy policy, const LimitScale& scale, JobEventLog& events, StartLimit& limit,
                          std::string& session_id) {
  // Each start request also has a limit of its own, usually the shorter.
  const StartLimits request_limits = agent_start_limits(scale);
  KV_CO_TRY(Json init, co_await limit.bound(acp_initialize(conn, request_limits)));
  std::string label = agent_label(init);
  KV_CO_TRY(AcpSession session,
            co_await limit.bound(acp_new_session(conn, workspace.canonical, plan.mcp_servers, request_limits)));
  // Handed out before the remaining steps: if one of them fails, only the error returns, and
  // start_agent still passes the id on.
  session_id = session.session_id;

  co_await events.record(agent_started_event(label, plan.engine.id));
  // bound() takes a Task<Result<T>>, so the lambda wraps a step without a value, and the bool
  // means nothing. Its inputs are parameters because a coroutine's captures would live in the
  // lambda object, not in the coroutine's frame.
  auto kept = co_await limit.bound(
      [](AcpConnection& c, const AcpSession& s, PermissionPolicy p, std::string id) -> Task<Result<bool>> {
        KV_CO_CHECK(co_await keep_permission_policy(c, s, p, std::move(id)));
        co_return true;
      }(conn, session, policy, plan.engine.id));
  if (!kept.ok()) co_return std::move(kept).error();

  if (!plan.options.effort) co_return Status{};
  const std::string& wanted = *plan.options.effort;
  std::optional<EffortChoice> choice = choose_effort(session, wanted);
  // An effort the session does not offer costs the job an event, not the run. A failure to set one
  // that it does offer ends the start.
  if (!choice) {
    co_await events.record(effort_unsupported_event(wanted));
    co_return Status{};
  }
  auto set = co_await limit.bound(
      [](AcpConnection& c, std::string sid, EffortChoice ch) -> Task<Result<bool>> {
        KV_CO_CHECK(co_await acp_set_config_option(c, std::move(sid), ch.config_id, ch.value));
        co_return true;
      }(conn, session.session_id, *choice));
  if (!set.ok()) co_return std::move(set).error();
  co_await events.record(effort_set_event(choice->value));
  co_return Status{};
}

}  // namespace

Task<Result<AgentRun>> start_agent(const RunnerContext& context, const JobPlan& plan, const JobWorkspace& workspace,
                                   const PromptSetup& setup, JobEventLog& events, CancellationToken job_token,
                                   std::vector<std::string>& session_ids) {
  auto ex = co_await asio::this_coro::executor;
  KV_CO_TRY(AcpConnection conn, spawn_agent(ex, plan.engine.command, workspace.canonical, context.permission_policy,
                                            context.agents.environment));

  // Counted from here, after the spawn. prompt_loop later sets a deadline of the full timeout
  // again, so a start that took 50s is not taken off the prompt's time.
  StartLimit limit(job_token, setup.timeout, setup.timings.cancel_grace);
  std::string session_id;
  Status opened = co_await open_session(conn, plan, workspace, context.permission_policy, context.agents.limit_scale,
                                        events, limit, session_id);
  if (!session_id.empty()) session_ids.push_back(session_id);
  if (!opened.ok()) {
    // Given up on because of a cancellation: nothing more of the job is shown.
    if (limit.gave_up_after_cancel()) events.stop_recording();
    co_return co_await end_failed_agent(std::move(conn), std::move(opened).error(), setup, events);
  }
  co_return AgentRun{std::move(conn), std::move(session_id)};
}

}  // namespace korvane

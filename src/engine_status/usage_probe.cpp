// GCC 12 pairs Asio's coroutine-frame allocator with the sized global
// delete in this file and warns although the frame's own operator delete
// is the one called.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine_status/usage_probe.hpp"

#include <ctime>
#include <system_error>

#include "acp/acp_client.hpp"
#include "acp/prompt_driver.hpp"
#include "engine_status/agent_leftovers.hpp"
#include "engine_status/usage_notices.hpp"
#include "engine_status/usage_reply.hpp"

namespace korvane {

namespace {

// The next notice, or none when the deadline passes or the channel ends.
Task<std::optional<AgentNotice>> next_notice_until(Receiver<AgentNotice>& notices,
                                                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto waiting = notices.try_recv()) co_return waiting;
    if (notices.finished() || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    // ready() takes nothing, so losing the race to the timer drops no notice.
    co_await with_deadline(notices.ready(), deadline);
  }
}

// What the usage command's prompt collects: the reply's text and the
// agent's word on its log-in, from every notice until the reply.
class UsagePrompt final : public PromptOwner {
 public:
  explicit UsagePrompt(EngineStatus& status) : status_(status) {}
  void notice(AgentNotice&& notice) override {
    append_agent_message_chunk(reply_, notice);
    apply_auth_status_update(status_, notice);
  }
  const std::string& reply() const { return reply_; }

 private:
  EngineStatus& status_;
  std::string reply_;
};

}  // namespace

Task<Result<EngineStatus>> probe_engine_usage(AcpConnection& conn, std::filesystem::path dir,
                                              std::chrono::steady_clock::duration command_wait,
                                              std::vector<std::string>& session_ids) {
  EngineStatus status;

  auto init_call = acp_initialize(conn);
  auto init = co_await std::move(init_call);
  if (!init) co_return std::move(init).error();
  auto session_call = acp_new_session(conn, dir, {});
  auto session = co_await std::move(session_call);
  if (!session) co_return std::move(session).error();
  session_ids.push_back(session->session_id);

  std::tie(status.efforts, status.effort_default) = read_thought_level_option(session->config_options);

  // The agent announces its slash commands shortly after the session opens.
  bool offered = false;
  auto deadline = std::chrono::steady_clock::now() + command_wait;
  while (!offered) {
    auto n = co_await next_notice_until(conn.notices, deadline);
    if (!n) break;
    if (offers_command(*n, kUsageCommand)) offered = true;
    apply_auth_status_update(status, *n);
  }

  if (offered) {
    UsagePrompt prompt(status);
    PromptDriver driver(conn, session->session_id);
    Result<std::string> answer = co_await driver.run(kUsagePrompt, prompt);
    if (!answer.ok()) co_return std::move(answer).error();
    status.limits = parse_usage_reply(prompt.reply(), std::time(nullptr));
  }

  while (auto n = conn.notices.try_recv()) apply_auth_status_update(status, *n);
  co_return status;
}

UsageProbeLimits usage_probe_limits(const LimitScale& scale) {
  UsageProbeLimits limits;
  return UsageProbeLimits{scale.scaled(limits.overall), scale.scaled(limits.command_wait)};
}

Task<Result<EngineStatus>> query_engine_usage(std::vector<std::string> argv, std::filesystem::path dir,
                                              PermissionPolicy policy, const AgentHost& host,
                                              UsageProbeLimits limits, CancellationToken stop) {
  if (stop.is_cancelled()) co_return Error(kUsageStopped);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return Error(ec.message());

  auto ex = co_await asio::this_coro::executor;
  const RunStart began = RunStart::now();
  auto conn = spawn_agent(ex, argv, dir, policy, host.environment);
  if (!conn) co_return std::move(conn).error();

  // A stop abandons the conversation the way the limit does; either way the
  // close below still runs, so the agent is over when this returns.
  auto stopped = [] { return std::optional<Result<EngineStatus>>(Result<EngineStatus>(Error(kUsageStopped))); };
  std::vector<std::string> session_ids;
  auto probed = unless(with_deadline(probe_engine_usage(*conn, dir, limits.command_wait, session_ids), limits.overall),
                       stop.cancelled(), stopped);
  std::optional<Result<EngineStatus>> answered = co_await std::move(probed);
  Result<EngineStatus> result = answered ? std::move(*answered) : Result<EngineStatus>(Error(kUsageTimedOut));
  auto close = close_agent(std::move(*conn));
  co_await std::move(close);
  remove_agent_leftovers(dir, session_ids, host.engine_homes, began);
  co_return result;
}

}  // namespace korvane

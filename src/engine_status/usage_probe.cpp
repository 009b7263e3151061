// GCC 12 pairs Asio's coroutine-frame allocator with the sized global
// delete in this file and warns although the frame's own operator delete
// is the one called.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine_status/usage_probe.hpp"

#include <ctime>
#include <functional>
#include <system_error>
#include <variant>

#include "acp/acp_client.hpp"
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

struct PromptDone {
  Result<std::string> result;
};
using ProbeEvent = std::variant<AgentNotice, PromptDone>;

Task<void> forward_notices(Receiver<AgentNotice>& from, Sender<ProbeEvent> to) {
  while (auto n = co_await from.recv()) to.send(std::move(*n));
}

// Sends the prompt and hands every notice to `handle` until the reply. The
// prompt's end and the notices arrive on one channel, so neither can be lost
// to a race between two receives. The forwarder borrows the connection's
// receiver, which is why it runs in the caller's scope.
Task<Result<std::string>> prompt_beside_notices(TaskScope& scope, AcpConnection& conn, const std::string& session_id,
                                                Sender<ProbeEvent> tx, Receiver<ProbeEvent>& rx,
                                                const std::function<void(const AgentNotice&)>& handle) {
  scope.spawn(forward_notices(conn.notices, tx));
  scope.adopt(start_prompt(scope.executor(), conn, session_id, kUsagePrompt,
                           [tx](Result<std::string> r) { tx.send(PromptDone{std::move(r)}); }));
  tx.reset();
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) co_return Error("agent dropped request");
    if (auto* n = std::get_if<AgentNotice>(&*event)) {
      handle(*n);
    } else {
      co_return std::move(std::get<PromptDone>(*event).result);
    }
  }
}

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
    std::string reply;
    std::function<void(const AgentNotice&)> handle = [&](const AgentNotice& n) {
      append_agent_message_chunk(reply, n);
      apply_auth_status_update(status, n);
    };
    auto channel = make_channel<ProbeEvent>();
    Receiver<ProbeEvent> rx = std::move(channel.second);
    // However the prompt ends, the overall limit included, the forwarder is
    // over before the connection goes on to close_agent.
    Result<std::string> answer = co_await with_task_scope([&](TaskScope& scope) {
      return prompt_beside_notices(scope, conn, session->session_id, std::move(channel.first), rx, handle);
    });
    if (!answer.ok()) co_return std::move(answer).error();
    // Reply text the agent sent just before its reply may still be waiting.
    while (auto event = rx.try_recv())
      if (auto* n = std::get_if<AgentNotice>(&*event)) handle(*n);
    while (auto n = conn.notices.try_recv()) handle(*n);
    status.limits = parse_usage_reply(reply, std::time(nullptr));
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
  remove_agent_leftovers(dir, session_ids, host.engine_homes);
  co_return result;
}

}  // namespace korvane

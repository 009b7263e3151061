// `exec`: runs the first engine once in a local directory on instructions
// from the command line, printing the agent's progress until the stop reason.
// Ctrl-C asks the agent to cancel and the command keeps waiting.
#include "main/exec_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "acp/acp_client.hpp"
#include "acp/engines.hpp"
#include "events/event_translator.hpp"
#include "main/startup.hpp"
#include "platform/signals.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The translated events, written in blocks: the caller writes what it holds
// before every wait, so a burst of updates costs one write while a person
// watching still sees each event as soon as the stream pauses.
class EventPrinter {
 public:
  void add_events(EventTranslator& t, bool close_pending) {
    if (close_pending) flush_held(t);
    for (auto& event : t.events) {
      text_ += "\n[";
      text_ += event.kind;
      text_ += "] ";
      if (event.message && event.message->size() > kBlockBytes) {
        // A huge message is written from where it lies, not copied.
        write();
        write_all(*event.message);
        event.message.reset();
      } else if (event.message) {
        text_ += *event.message;
      }
      text_ += '\n';
      release_json(event.data);
    }
    t.events.clear();
    if (text_.size() >= kBlockBytes) write();
  }
  void write() {
    if (text_.empty()) return;
    write_all(text_);
    text_.clear();
    // Storage that a huge event grew is not kept.
    if (text_.capacity() > 4 * kBlockBytes) std::string().swap(text_);
  }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;
  // One write for the text: stdio would cut it at its buffer's size.
  static void write_all(std::string_view text) {
    std::fflush(stdout);
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a reader that has gone away, as with stdio
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::string text_;
};

Result<std::filesystem::path> resolve_dir(const std::string& dir) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::absolute(dir, ec), ec);
  if (ec) return Error(ec.message()).context(utf8_lossy(dir) + " does not exist");
  return resolved;
}

// Raced against Ctrl-C: an interrupt before the prompt ends the command.
template <class T>
Task<Result<T>> unless_interrupted(Task<Result<T>> step, Receiver<int>& presses) {
  return unless(std::move(step), presses.recv(), [](std::optional<int>) { return Result<T>(interrupted_by(SIGINT)); });
}

// The prompt's reply and every Ctrl-C, on one channel in arrival order.
struct PromptReply {
  Result<std::string> stop_reason;
};
struct Interrupt {};
using PromptEvent = std::variant<PromptReply, Interrupt>;

Task<void> forward_presses(Receiver<int>& presses, Sender<PromptEvent> events) {
  for (;;) {
    std::optional<int> press = co_await presses.recv();
    if (!press) co_return;
    events.send(PromptEvent{Interrupt{}});
  }
}

// Until a notice or an event is queued, taking neither: the wait that
// loses drops nothing, and ends quietly (see OnCancel). A closed notice
// channel is not waited on.
// With a time, the wait also ends then.
Task<void> notice_or_event(Receiver<AgentNotice>& notices, bool notices_closed, Receiver<PromptEvent>& events,
                           std::optional<std::chrono::steady_clock::time_point> until) {
  if (until) {
    if (notices_closed) {
      co_await (events.ready(OnCancel::Return) || sleep_until(*until, OnCancel::Return));
    } else {
      co_await (notices.ready(OnCancel::Return) || events.ready(OnCancel::Return) ||
                sleep_until(*until, OnCancel::Return));
    }
  } else if (notices_closed) {
    co_await events.ready();
  } else {
    co_await (notices.ready(OnCancel::Return) || events.ready(OnCancel::Return));
  }
}

// A tool call waits for the details that its updates bring; once the agent
// has sent nothing for this long, it is shown as it stands.
constexpr auto kHeldCallQuiet = std::chrono::seconds(1);

// Step 9: every notice already queued, in arrival order, without waiting.
void drain_notices(Receiver<AgentNotice>& notices, EventTranslator& translator) {
  while (auto notice = notices.try_recv()) translate_update(translator, std::move(*notice));
}

// Step 8: translate and print notices, send session/cancel on every Ctrl-C,
// until the prompt's reply comes. Each pass takes every notice queued, then
// the events queued; the printed block goes out before the wait. The
// forwarder borrows the Ctrl-C channel, so it runs in the caller's scope: a
// stop signal that cancels the command mid-prompt ends it before the
// channel goes.
Task<Result<std::string>> prompt_beside_forwarder(TaskScope& scope, AcpConnection& conn,
                                                  const std::string& session_id, const std::string& instructions,
                                                  Receiver<int>& presses, Sender<PromptEvent> tx,
                                                  Receiver<PromptEvent>& events, EventTranslator& translator,
                                                  EventPrinter& printer) {
  scope.adopt(start_prompt(scope.executor(), conn, session_id, instructions, [tx](Result<std::string> stop_reason) {
    tx.send(PromptEvent{PromptReply{std::move(stop_reason)}});
  }));
  scope.spawn(forward_presses(presses, tx));
  tx.reset();
  // Every notice is taken as it comes, so the reader may wait for this loop.
  conn.core->pace_notices = true;
  struct StopPacing {
    ConnectionCore& core;
    ~StopPacing() { core.pace_notices = false; }
  } stop_pacing{*conn.core};
  bool notices_closed = false;
  auto last_notice = std::chrono::steady_clock::now();
  for (;;) {
    bool noticed = false;
    while (auto notice = conn.notices.try_recv()) {
      noticed = true;
      translate_update(translator, std::move(*notice));
      printer.add_events(translator, false);
    }
    if (noticed) last_notice = std::chrono::steady_clock::now();
    if (has_held_calls(translator) && std::chrono::steady_clock::now() >= last_notice + kHeldCallQuiet) {
      release_held_calls(translator);
      printer.add_events(translator, false);
    }
    while (auto event = events.try_recv()) {
      if (std::holds_alternative<Interrupt>(*event)) {
        send_session_cancel(conn, session_id);
        continue;
      }
      printer.write();
      co_return std::move(std::get<PromptReply>(*event).stop_reason);
    }
    printer.write();
    if (events.finished()) co_return Error("agent dropped request").context("ACP session/prompt");
    notices_closed = notices_closed || conn.notices.finished();
    std::optional<std::chrono::steady_clock::time_point> until;
    if (has_held_calls(translator)) until = last_notice + kHeldCallQuiet;
    co_await notice_or_event(conn.notices, notices_closed, events, until);
  }
}

Task<Result<std::string>> wait_for_prompt(AcpConnection& conn, const std::string& session_id,
                                          const std::string& instructions, Receiver<int>& presses,
                                          EventTranslator& translator, EventPrinter& printer) {
  auto channel = make_channel<PromptEvent>();
  Receiver<PromptEvent> events = std::move(channel.second);
  Result<std::string> stop_reason = co_await with_task_scope([&](TaskScope& scope) {
    return prompt_beside_forwarder(scope, conn, session_id, instructions, presses, std::move(channel.first), events,
                                   translator, printer);
  });
  // Notices that came before the reply may still be queued behind it.
  if (stop_reason.ok()) drain_notices(conn.notices, translator);
  co_return stop_reason;
}

// Steps 4 to 9 on a started agent; the caller closes it.
Task<Status> run_on_agent(AcpConnection& conn, const Engine& engine, PermissionPolicy policy,
                          const std::filesystem::path& dir, const std::string& instructions, Receiver<int>& presses) {
  KV_CO_TRY(Json init, co_await unless_interrupted(acp_initialize(conn), presses));
  (void)init;
  KV_CO_TRY(AcpSession session, co_await unless_interrupted(acp_new_session(conn, dir, {}), presses));
  KV_CO_CHECK(co_await unless_interrupted(keep_permission_policy(conn, session, policy, engine.id), presses));

  auto translator = new_event_translator(false, {});
  EventPrinter printer;
  KV_CO_TRY(std::string stop_reason,
            co_await wait_for_prompt(conn, session.session_id, instructions, presses, translator, printer));

  // Updates that arrived before the reply are shown before the stop reason.
  printer.add_events(translator, true);
  printer.write();
  print_out("\n── stop reason: " + stop_reason + "\n");
  co_return Status{};
}

}  // namespace

Task<Status> exec_command(ExecCmd cmd, const ProcessSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  KV_CO_TRY(std::filesystem::path dir, resolve_dir(cmd.dir));
  KV_CO_TRY(std::vector<Engine> engines, build_engines(cmd.engine_args.engines, settings.environment));
  const Engine& engine = engines.front();
  // Watched before the agent starts: the agent is in a group of its own and
  // a Ctrl-C that ended the worker now would leave its children running.
  platform::SignalWatch interrupts(ex, {SIGINT});
  KV_CO_TRY(AcpConnection conn, spawn_agent(ex, engine.command, dir, cmd.engine_args.permission_policy,
                                            settings.agents.environment));

  Status outcome = co_await run_on_agent(conn, engine, cmd.engine_args.permission_policy, dir, cmd.instructions,
                                         interrupts.received());
  if (!outcome.ok()) {
    std::string tail = stderr_tail(conn);
    if (!tail.empty()) print_err(std::string(kStderrHeading) + "\n" + tail + "\n");
  }
  co_await close_agent(std::move(conn));
  co_return outcome;
}

}  // namespace korvane

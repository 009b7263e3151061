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

#include "acp/acp_client.hpp"
#include "acp/engines.hpp"
#include "acp/prompt_driver.hpp"
#include "acp/turn_notes.hpp"
#include "events/event_translator.hpp"
#include "main/startup.hpp"
#include "platform/signals.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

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

// A tool call waits for the details that its updates bring; once the agent
// has sent nothing for this long, it is shown as it stands.
constexpr auto kHeldCallQuiet = std::chrono::seconds(1);

// Steps 8 and 9: translate and print every notice, also those queued when
// the reply came, and send session/cancel on every Ctrl-C. The printed block
// goes out whenever the stream pauses.
class ExecPrompt final : public PromptOwner {
 public:
  ExecPrompt(AcpConnection& conn, const std::string& session_id, EventTranslator& translator, EventPrinter& printer)
      : conn_(conn), session_id_(session_id), translator_(translator), printer_(printer), turn_(session_id) {}

  const TurnNotes& turn() const { return turn_; }

  void notice(AgentNotice&& notice) override {
    turn_.note(notice);
    translate_update(translator_, std::move(notice));
    printer_.add_events(translator_, false);
  }
  Task<void> stop(StopRequest) override {
    send_session_cancel(conn_, session_id_);
    co_return;
  }
  std::optional<std::chrono::steady_clock::duration> quiet_limit() const override {
    if (!has_held_calls(translator_)) return std::nullopt;
    return kHeldCallQuiet;
  }
  void quiet() override {
    release_held_calls(translator_);
    printer_.add_events(translator_, false);
  }
  void idle() override { printer_.write(); }

 private:
  AcpConnection& conn_;
  const std::string& session_id_;
  EventTranslator& translator_;
  EventPrinter& printer_;
  TurnNotes turn_;
};

// Steps 4 to 9 on a started agent; the caller closes it.
Task<Status> run_on_agent(AcpConnection& conn, const Engine& engine, PermissionPolicy policy,
                          const std::filesystem::path& dir, const std::string& instructions, Receiver<int>& presses) {
  KV_CO_TRY(Json init, co_await unless_interrupted(acp_initialize(conn), presses));
  (void)init;
  KV_CO_TRY(AcpSession session, co_await unless_interrupted(acp_new_session(conn, dir, {}), presses));
  KV_CO_CHECK(co_await unless_interrupted(keep_permission_policy(conn, session, policy, engine.id), presses));

  auto translator = new_event_translator(false, {});
  EventPrinter printer;
  PromptDriver driver(conn, session.session_id);
  driver.stop_on_each(presses);
  ExecPrompt prompt(conn, session.session_id, translator, printer);
  Result<std::string> stopped = co_await driver.run(instructions, prompt);
  // Updates that arrived before the reply are shown before the stop reason.
  if (stopped.ok()) printer.add_events(translator, true);
  printer.write();
  KV_CO_TRY(std::string stop_reason, std::move(stopped));
  print_out("\n── stop reason: " + stop_reason + "\n");
  // A turn the engine reported failed fails the command, as it fails a job.
  if (prompt.turn().failed()) co_return failed_turn_error(failed_turn_text(translator, prompt.turn()));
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

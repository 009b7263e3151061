#include "main/startup.hpp"

#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/cli.hpp"
#include "config/env_file.hpp"
#include "main/read_settings.hpp"
#include "config/settings.hpp"
#include "main/check_command.hpp"
#include "main/exec_command.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/signals.hpp"
#include "register/register_command.hpp"
#include "util/async/cancellation.hpp"
#include "util/async/channel.hpp"
#include "util/async/join_handle.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/race.hpp"
#include "util/log.hpp"
#include "util/log_targets.hpp"
#include "util/text.hpp"
#include "worker/run_worker.hpp"

namespace korvane {

namespace {


// Everything here may change the environment, so it runs while the process
// still has one thread. The process environment wins over `.env`, and `.env`
// over worker.env, because loading never replaces a set variable.
std::vector<std::string> prepare_environment() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    if (auto dotenv = find_dotenv(cwd)) load_env_file(*dotenv);
  }
  // HOME as `.env` may have left it.
  if (auto dir = config_dir(platform::get_env("HOME"))) load_env_file(*dir / "worker.env");
  return copy_legacy_env();
}

// Passes the first stop signal on; a later one ends the process at once, for
// a flow that takes too long to wind down. A host where signals cannot be
// watched never stops the flow.
Task<void> pass_on_signals(Receiver<int>& signals, OneshotSender<int> first) {
  std::optional<int> sig = co_await signals.recv();
  if (!sig) co_await CancellationToken().cancelled();
  first.send(*sig);
  if (std::optional<int> again = co_await signals.recv()) platform::end_by_signal(*again);
}

// Runs a flow that must not leave anything behind when it is stopped. On a
// stop signal the flow is cancelled: unwinding it kills the groups of its
// agents and removes what it created (their owners do that on every path),
// and the command fails.
Task<Status> stop_on_signals(Task<Status> flow, std::vector<int> signals) {
  auto ex = co_await asio::this_coro::executor;
  platform::SignalWatch watch(ex, signals);
  auto [first_tx, first] = make_oneshot<int>();
  JoinHandle listener = spawn_task(ex, pass_on_signals(watch.received(), std::move(first_tx)));
  Status outcome = co_await unless(std::move(flow), first.wait(), [&] { return interrupted_by(*first.take()); });
  // The listener borrows the watch's channel: it ends before the watch does.
  listener.cancel();
  co_await listener.join();
  co_return outcome;
}

// Named, not braced in the call: GCC 12 rejects a braced list passed to a
// coroutine inside co_await.
const std::vector<int> kStopSignalsButCtrlC{SIGTERM, SIGHUP};

// `settings` outlives the flow: the top-level task owns it.
Task<Status> dispatch(Cli cli, const ProcessSettings& settings) {
  if (auto* run = std::get_if<RunCmd>(&cli.subcommand)) {
    co_return co_await run_worker(std::move(run->connection_args), std::move(run->engine_args),
                                  std::move(run->worker_args), std::move(run->tool_args), run->once, settings);
  }
  if (auto* check = std::get_if<CheckCmd>(&cli.subcommand))
    co_return co_await stop_on_signals(check_command(std::move(*check), settings), platform::stop_signals());
  // exec answers Ctrl-C itself: during the prompt it asks the agent to cancel.
  if (auto* exec = std::get_if<ExecCmd>(&cli.subcommand))
    co_return co_await stop_on_signals(exec_command(std::move(*exec), settings), kStopSignalsButCtrlC);
  co_return co_await stop_on_signals(
      register_command(std::move(std::get<RegisterCmd>(cli.subcommand)), settings.host), platform::stop_signals());
}

// The top-level task: its result is the flow's, unchanged.
Task<Status> async_main(std::vector<std::string> former_names, ProcessSettings settings, int argc, char** argv) {
  log::init_logging();
  if (!former_names.empty()) {
    log::warn(kStartupTarget, "using settings by their former names: " + join(former_names, ", ") +
                           " (rename PELMO_ to KORVANE_)");
  }
  former_names.clear();
  Cli cli = parse_cli(argc, argv);
  co_return co_await dispatch(std::move(cli), settings);
}

void print_error(const std::string& long_form) {
  std::fflush(stdout);  // log lines written so far come before the error
  // The chain holds texts from the backend and agents: its own line breaks
  // stay, no control sequence reaches the operator's terminal.
  std::string text = "Error: " + escape_control_chars_by_line(long_form) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Runs the top-level task until it completes. Tasks a flow left behind are
// dropped with the event loop rather than waited for.
Status run_top_level(std::vector<std::string> former_names, ProcessSettings settings, int argc, char** argv) {
  asio::io_context io;
  std::optional<Status> result;
  std::exception_ptr failure;
  auto done = [&](std::exception_ptr e, Status s) {
    if (e) failure = e;
    else result = std::move(s);
    io.stop();
  };
  asio::co_spawn(io, async_main(std::move(former_names), std::move(settings), argc, argv), done);
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) return Error("the top-level task ended without a result");
  return std::move(*result);
}

}  // namespace

Error interrupted_by(int sig) { return Error("interrupted by " + platform::signal_name(sig)); }

int process_main(int argc, char** argv) {
  // Before anything is written: a reader of the worker's output that goes
  // away must not end the worker. A failed write of a line drops that line
  // (stdio gives up on EPIPE and EAGAIN alike). Children get the default
  // back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  // Under a file-size limit (a service's LimitFSIZE) the write that would
  // pass it fails with EFBIG, failing its job instead of ending the worker.
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> former_names = prepare_environment();
  // The environment is final from here on: read once for the whole run.
  ProcessSettings settings = read_process_settings();
  set_http_settings(settings.http);
  try {
    Status result = run_top_level(std::move(former_names), std::move(settings), argc, argv);
    if (!result.ok()) {
      print_error(result.error().long_form());
      return 1;
    }
  } catch (const std::exception& e) {
    // A bug or an event loop that could not be built: still an error exit,
    // not an abort.
    print_error(e.what());
    return 1;
  } catch (...) {
    print_error("an exception of unknown type");
    return 1;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace korvane

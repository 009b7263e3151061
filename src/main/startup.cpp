#include "main/startup.hpp"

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
#include "config/settings.hpp"
#include "main/flows.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace korvane {

namespace {

constexpr const char* kTarget = "korvane_worker";

// Everything here may change the environment, so it runs while the process
// still has one thread. The process environment wins over `.env`, and `.env`
// over worker.env, because loading never replaces a set variable.
std::vector<std::string> prepare_environment() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    if (auto dotenv = find_dotenv(cwd)) load_env_file(*dotenv);
  }
  if (auto dir = config_dir()) load_env_file(*dir / "worker.env");
  return copy_legacy_env();
}

Task<Status> dispatch(Cli cli) {
  if (auto* run = std::get_if<RunCmd>(&cli.subcommand)) {
    co_return co_await run_worker(std::move(run->connection_args), std::move(run->engine_args),
                                  std::move(run->worker_args), std::move(run->tool_args), run->once);
  }
  if (auto* check = std::get_if<CheckCmd>(&cli.subcommand)) co_return co_await check_command(std::move(*check));
  if (auto* exec = std::get_if<ExecCmd>(&cli.subcommand)) co_return co_await exec_command(std::move(*exec));
  co_return co_await register_command(std::move(std::get<RegisterCmd>(cli.subcommand)));
}

// The top-level task: its result is the flow's, unchanged.
Task<Status> async_main(std::vector<std::string> former_names, int argc, char** argv) {
  log::init_logging();
  if (!former_names.empty()) {
    log::warn(kTarget, "using settings by their former names: " + join(former_names, ", ") +
                           " (rename PELMO_ to KORVANE_)");
  }
  former_names.clear();
  Cli cli = parse_cli(argc, argv);
  co_return co_await dispatch(std::move(cli));
}

void print_error(const std::string& long_form) {
  std::fflush(stdout);  // log lines written so far come before the error
  std::string text = "Error: " + long_form + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Runs the top-level task until it completes. Tasks a flow left behind are
// dropped with the event loop rather than waited for.
Status run_top_level(std::vector<std::string> former_names, int argc, char** argv) {
  asio::io_context io;
  std::optional<Status> result;
  std::exception_ptr failure;
  asio::co_spawn(io, async_main(std::move(former_names), argc, argv), [&](std::exception_ptr e, Status s) {
    if (e) failure = e;
    else result = std::move(s);
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) return Error("the top-level task ended without a result");
  return std::move(*result);
}

}  // namespace

int process_main(int argc, char** argv) {
  std::vector<std::string> former_names = prepare_environment();
  try {
    Status result = run_top_level(std::move(former_names), argc, argv);
    if (!result.ok()) {
      print_error(result.error().long_form());
      return 1;
    }
  } catch (const std::exception& e) {
    // A bug or an event loop that could not be built: still an error exit,
    // not an abort.
    print_error(e.what());
    return 1;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace korvane

#include "main/startup.hpp"

#include <cstdio>
#include <string>
#include <variant>

#include "config/cli.hpp"
#include "main/flows.hpp"
#include "util/async.hpp"
#include "util/log.hpp"

namespace korvane {

namespace {

Task<Status> async_main(int argc, char** argv) {
  log::init_logging();
  Cli cli = parse_cli(argc, argv);
  if (auto* run = std::get_if<RunCmd>(&cli.subcommand)) {
    co_return co_await run_worker(std::move(run->connection_args), std::move(run->engine_args),
                                  std::move(run->worker_args), std::move(run->tool_args), run->once);
  }
  if (auto* check = std::get_if<CheckCmd>(&cli.subcommand)) co_return co_await check_command(std::move(*check));
  if (auto* exec = std::get_if<ExecCmd>(&cli.subcommand)) co_return co_await exec_command(std::move(*exec));
  co_return co_await register_command(std::move(std::get<RegisterCmd>(cli.subcommand)));
}

}  // namespace

int process_main(int argc, char** argv) {
  Status result = block_on(async_main(argc, argv));
  if (!result.ok()) {
    std::string text = "Error: " + result.error().long_form() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace korvane

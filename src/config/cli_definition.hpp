// The definition of korvane-worker's command line on the declarative parser,
// and the reading of parsed matches back into the records of config/cli.hpp.
// Environment fallbacks are read through a lookup function when the
// definition is built, so tests can parse with an environment of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/cli.hpp"
#include "config/cli_parser.hpp"
#include "util/result.hpp"
#include "version.hpp"

namespace korvane {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

inline constexpr const char* kProgramName = "korvane-worker";
inline constexpr const char* kProgramVersion = kVersion;

// Default texts made from typed values, once per process.
const std::string& cli_default_value(std::uint64_t value);
const std::string& cli_default_value(bool value);
const std::string& cli_default_value(PermissionPolicy value);
cli::PossibleValue permission_policy_value(PermissionPolicy value);

cli::Command define_connection_args(cli::Command cmd, const EnvLookup& env);
cli::Command define_engine_args(cli::Command cmd, const EnvLookup& env);
cli::Command define_worker_args(cli::Command cmd, const EnvLookup& env);
cli::Command define_tool_args(cli::Command cmd, const EnvLookup& env);
cli::Command define_subcommands(cli::Command cmd, const EnvLookup& env);
cli::Command build_cli(const EnvLookup& env);

// Each fails with the usage message of a value that must be there but is not.
Result<ConnectionArgs> read_connection_args(cli::Matches& m);
Result<EngineArgs> read_engine_args(cli::Matches& m);
Result<WorkerArgs> read_worker_args(cli::Matches& m);
Result<ToolArgs> read_tool_args(cli::Matches& m);
std::vector<std::string> collect_arg_values(cli::Matches& m, const std::string& id);

// The whole parse without printing or exiting: either `cli`, or the text to
// print, its stream and the exit status.
struct CliParse {
  std::optional<Cli> cli;
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// `argv` includes the program path as its first element.
CliParse parse_cli_args(const std::vector<std::string>& argv, const EnvLookup& env);

// The name usage lines give the program: the file name of the first process
// argument when it is valid UTF-8, else the command's own name.
std::string program_name(const std::vector<std::string>& argv);

}  // namespace korvane

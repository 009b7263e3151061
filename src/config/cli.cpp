// korvane-worker's command line: the command, its four subcommands, the
// shared argument groups, and the conversion of the matches into `Cli`.
#include "config/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "config/cli_definition.hpp"
#include "platform/env.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

using cli::Arg;
using cli::ValueType;

constexpr const char* kAbout = "TALM Korvane (珂岚) headless job worker";
constexpr const char* kDefaultEngine = "claude-code";
constexpr const char* kDefaultFreecadRpcUrl = "http://127.0.0.1:9875";

// These constants are typed std::uint64_t so that a call picks the integer overload of
// cli_default_value; a plain int converts equally well to bool and would make the call ambiguous.
// WorkerArgs carries the same four numbers for records built without the parser, so change both
// places together.
constexpr std::uint64_t kDefaultPollIntervalSecs = 5;
constexpr std::uint64_t kDefaultHeartbeatIntervalSecs = 30;
constexpr std::uint64_t kDefaultJobTimeoutSecs = 3600;
constexpr std::uint64_t kDefaultEngineStatusIntervalSecs = 900;

// Texts made from typed defaults live in node-based maps, so a reference
// handed out stays valid for the rest of the process.
std::mutex default_texts_mutex;

// The lock covers lookup and insertion, and all three caches share it. try_emplace keeps the first
// text stored for a key, so a later call with the same key gets the same string object back.
// Entries are not changed or erased after that, which is why callers may read the reference
// without the lock.
template <class K>
const std::string& default_text(std::map<K, std::string>& cache, const K& key, const std::string& text) {
  std::lock_guard lock(default_texts_mutex);
  return cache.try_emplace(key, text).first->second;
}

// Looks the variable up right here, so the argument carries a snapshot of its value and later
// changes to the environment go unseen. `hidden` keeps the value, though not the variable's name,
// out of help and error messages; it is set for keys, the password and the token.
Arg with_env(Arg a, const EnvLookup& env, const std::string& name, bool hidden = false) {
  a.with_env(name, env(name), hidden);
  return a;
}

// Backstop message: the parser's finish() already refuses a command line that lacks a required
// value, so this shows up when a definition below loses its set_required() or default while its
// reader still counts on it.
Error missing(const std::string& id) { return Error("the following required argument was not provided: " + id); }

// Expects text that the parser accepted as ValueType::U64, meaning decimal digits within 64 bits.
// std::stoull throws on other input, so an id read through here must be declared with that type.
std::uint64_t to_u64(const std::string& digits) { return std::stoull(digits); }

// Takes the value out of `m`, so a second read of the same id fails as missing. An empty string
// that was given counts as present.
Result<std::string> required_text(cli::Matches& m, const std::string& id) {
  auto v = m.take_one(id);
  if (!v) return missing(id);
  return std::move(*v);
}

Result<std::uint64_t> required_u64(cli::Matches& m, const std::string& id) {
  auto v = m.take_one(id);
  if (!v) return missing(id);
  return to_u64(*v);
}

// Reading consumes the matches, which works because the four groups use different ids. The groups
// read here must be the ones define_subcommands puts on `run`: reading a group with required
// values that was never defined fails as missing.
Result<RunCmd> read_run(cli::Matches& m) {
  RunCmd run;
  KV_TRY(auto connection, read_connection_args(m));
  KV_TRY(auto engines, read_engine_args(m));
  KV_TRY(auto worker, read_worker_args(m));
  KV_TRY(auto tools, read_tool_args(m));
  run.connection_args = std::move(connection);
  run.engine_args = std::move(engines);
  run.worker_args = std::move(worker);
  run.tool_args = std::move(tools);
  run.once = m.get_flag("once");
  return run;
}

Result<CheckCmd> read_check(cli::Matches& m) {
  CheckCmd check;
  KV_TRY(auto connection, read_connection_args(m));
  KV_TRY(auto engines, read_engine_args(m));
  KV_TRY(auto tools, read_tool_args(m));
  check.connection_args = std::move(connection);
  check.engine_args = std::move(engines);
  check.tool_args = std::move(tools);
  return check;
}

// No connection group is read, since `exec` defines none; `dir` is there even when the user leaves
// it out because its definition has the default ".".
Result<ExecCmd> read_exec(cli::Matches& m) {
  ExecCmd exec;
  KV_TRY(auto engines, read_engine_args(m));
  KV_TRY(auto dir, required_text(m, "dir"));
  KV_TRY(auto instructions, required_text(m, "instructions"));
  exec.engine_args = std::move(engines);
  exec.dir = std::move(dir);
  exec.instructions = std::move(instructions);
  return exec;
}

// The server address and key may stay empty optionals here, unlike in read_connection_args, which
// fails without them.
Result<RegisterCmd> read_register(cli::Matches& m) {
  RegisterCmd reg;
  KV_TRY(auto code, required_text(m, "code"));
  reg.code = std::move(code);
  reg.supabase_url = m.take_one("supabase_url");
  reg.publishable_key = m.take_one("publishable_key");
  reg.config = m.take_one("config");
  reg.force = m.get_flag("force");
  return reg;
}

// Turns the subcommand's name into the matching alternative of the Command variant. A new
// subcommand needs a branch here as well as its definition in define_subcommands.
Result<Command> read_command(const std::string& name, cli::Matches& m) {
  // Each reader returns a Result of its own record type; this lifts them into the one return type
  // and passes an error on unchanged.
  auto wrap = [](auto r) -> Result<Command> {
    if (!r.ok()) return std::move(r).error();
    return Command(std::move(r).value());
  };
  if (name == "run") return wrap(read_run(m));
  if (name == "check") return wrap(read_check(m));
  if (name == "exec") return wrap(read_exec(m));
  if (name == "register") return wrap(read_register(m));
  // Reached when a subcommand is defined but has no branch above; unknown names typed by the user
  // are refused earlier, by the parser.
  return Error("the subcommand '" + name + "' wasn't recognized");
}

}  // namespace

// --- default texts and possible values -----------------------------------------

const std::string& cli_default_value(std::uint64_t value) {
  // Keyed by the number, so equal defaults share one text: 5 yields the string "5" on the first
  // call and the same object afterwards.
  static std::map<std::uint64_t, std::string> cache;
  return default_text(cache, value, std::to_string(value));
}

const std::string& cli_default_value(bool value) {
  static std::map<bool, std::string> cache;
  return default_text(cache, value, std::string(value ? "true" : "false"));
}

const std::string& cli_default_value(PermissionPolicy value) {
  static std::map<PermissionPolicy, std::string> cache;
  // Uses the name the parser accepts for the policy, so the default passes the check against the
  // possible values.
  return default_text(cache, value, permission_policy_value(value).name);
}

// The one source for a policy's spelling: the definition offers these names, the default text uses
// them and read_engine_args compares against them. The descriptions also matter to help, since a
// described value makes the parser print different short and long forms.
cli::PossibleValue permission_policy_value(PermissionPolicy value) {
  switch (value) {
    case PermissionPolicy::Allow:
      return {"allow", "Approve tool calls (the worker host is the sandbox)"};
    case PermissionPolicy::Reject:
      return {"reject", "Reject every tool call that asks for permission"};
  }
  // Reached only by a value that neither case names; it gives the function a result on that path
  // too.
  return {"allow", ""};
}

// --- definition ------------------------------------------------------------------

cli::Command define_connection_args(cli::Command cmd, const EnvLookup& env) {
  // A required argument is also satisfied by its environment variable, so the four connection
  // values can all come from the environment with nothing typed. The flag is derived from the id:
  // supabase_url becomes --supabase-url.
  cmd.arg(with_env(Arg::option("supabase_url"), env, "SUPABASE_URL").set_required());
  cmd.arg(with_env(Arg::option("publishable_key"), env, "SUPABASE_PUBLISHABLE_KEY", true)
              .with_help("Publishable (anon) key of the Supabase project")
              .set_required());
  cmd.arg(with_env(Arg::option("email"), env, "KORVANE_WORKER_EMAIL")
              .with_help("Email of the worker account (must have app_metadata.role = \"worker\")")
              .set_required());
  cmd.arg(with_env(Arg::option("password"), env, "KORVANE_WORKER_PASSWORD", true).set_required());
  return cmd;
}

cli::Command define_engine_args(cli::Command cmd, const EnvLookup& env) {
  // The flag is --engine while the id stays `engines`, and read_engine_args looks it up by the id.
  // Values may be repeated or joined by commas: `--engine a,b --engine c` gives a, b, c. Once the
  // flag is typed, KORVANE_ENGINES is ignored rather than added to.
  cmd.arg(with_env(Arg::list("engines").with_long("engine"), env, "KORVANE_ENGINES")
              .with_default(kDefaultEngine)
              .with_help("Engine ids this worker runs, comma-separated. Jobs that ask for no engine run on the first. "
                         "Each engine starts with its preset command, or with KORVANE_ENGINE_COMMAND_<ID> "
                         "(e.g. KORVANE_ENGINE_COMMAND_CLAUDE_CODE). An agent gets only some of the worker's "
                         "environment variables (such as PATH, HOME, the locale, proxy and certificate settings, and "
                         "names starting with ANTHROPIC_, CLAUDE_, OPENAI_, CODEX_, GEMINI_, GOOGLE_ or OPENCODE_); "
                         "name more in KORVANE_AGENT_ENV, comma-separated (e.g. AWS_PROFILE,NO_BROWSER). "
                         "KORVANE_*, PELMO_* and SUPABASE_* variables never reach an agent"));
  // with_possible_values also switches the type to Choice, so no with_type is needed and other
  // words are refused while parsing.
  cmd.arg(with_env(Arg::option("permission_policy"), env, "KORVANE_PERMISSION_POLICY")
              .with_possible_values({permission_policy_value(PermissionPolicy::Allow),
                                     permission_policy_value(PermissionPolicy::Reject)})
              .with_default(cli_default_value(PermissionPolicy::Allow))
              .with_help("How to answer the engines' tool permission requests"));
  return cmd;
}

cli::Command define_worker_args(cli::Command cmd, const EnvLookup& env) {
  // Neither `name` nor `work_dir` has a default here, so a missing one reaches WorkerArgs as an
  // empty optional and the choice is left to the code that uses it.
  cmd.arg(with_env(Arg::option("name"), env, "KORVANE_WORKER_NAME")
              .with_help("Display name in the worker pool. Defaults to the host name"));
  cmd.arg(with_env(Arg::option("work_dir"), env, "KORVANE_WORK_DIR")
              .with_type(ValueType::Path)
              .with_help("Root directory for per-job workspaces"));
  cmd.arg(with_env(Arg::option("poll_interval_secs"), env, "KORVANE_POLL_INTERVAL_SECS")
              .with_type(ValueType::U64)
              .with_default(cli_default_value(kDefaultPollIntervalSecs)));
  cmd.arg(with_env(Arg::option("heartbeat_interval_secs"), env, "KORVANE_HEARTBEAT_INTERVAL_SECS")
              .with_type(ValueType::U64)
              .with_default(cli_default_value(kDefaultHeartbeatIntervalSecs)));
  cmd.arg(with_env(Arg::option("job_timeout_secs"), env, "KORVANE_JOB_TIMEOUT_SECS")
              .with_type(ValueType::U64)
              .with_default(cli_default_value(kDefaultJobTimeoutSecs))
              .with_help("Hard limit for a single job; the agent is cancelled and the job fails after this"));
  // On the command line the flag takes no value, but KORVANE_KEEP_WORKSPACES must be exactly
  // "true" or "false"; "1" is a usage error.
  cmd.arg(with_env(Arg::flag("keep_workspaces"), env, "KORVANE_KEEP_WORKSPACES")
              .with_default(cli_default_value(false))
              .with_help("Keep job workspaces on disk after the job finishes"));
  cmd.arg(with_env(Arg::option("engine_status_interval_secs"), env, "KORVANE_ENGINE_STATUS_INTERVAL_SECS")
              .with_type(ValueType::U64)
              .with_default(cli_default_value(kDefaultEngineStatusIntervalSecs))
              .with_help("How often an idle worker refreshes its engines' subscriptions and usage limits (also done "
                         "at start-up and after every job). 0 turns it off"));
  return cmd;
}

// Of these, only freecad_rpc_url has a default and so always holds a value after parsing. The
// others stay empty optionals, which lets later code tell "not configured" from a setting.
cli::Command define_tool_args(cli::Command cmd, const EnvLookup& env) {
  cmd.arg(with_env(Arg::option("mcp_config"), env, "KORVANE_MCP_CONFIG")
              .with_type(ValueType::Path)
              .with_help("JSON file with MCP servers for agents (`{\"mcpServers\": {...}}`). Defaults to "
                         "~/.korvane-worker/mcp.json when that file exists"));
  cmd.arg(with_env(Arg::option("freecad_rpc_url"), env, "KORVANE_FREECAD_RPC_URL")
              .with_default(kDefaultFreecadRpcUrl)
              .with_help("FreeCAD MCP addon RPC server (FreeCAD must be running with it started)"));
  cmd.arg(with_env(Arg::option("freecad_launch"), env, "KORVANE_FREECAD_LAUNCH")
              .with_help("FreeCAD to start when its RPC server is not reachable: an app bundle or executable path, "
                         "or \"off\". Default: found in /Applications or on PATH"));
  cmd.arg(with_env(Arg::option("freecad_rpc_token"), env, "FREECAD_MCP_TOKEN", true)
              .with_help("Token for the FreeCAD RPC server, if one is configured in the addon"));
  cmd.arg(with_env(Arg::list("builtin_agents"), env, "KORVANE_BUILTIN_AGENTS")
              .with_help("Comma-separated built-in agents this worker may run (default: all it can)"));
  return cmd;
}

cli::Command define_subcommands(cli::Command cmd, const EnvLookup& env) {
  cli::Command run;
  run.name = "run";
  // The innermost call runs first, so help lists the connection arguments, then engine, worker and
  // tool arguments, and --once last. Each function takes the command by value and hands it back,
  // which is why it is moved through the chain.
  run = define_tool_args(define_worker_args(define_engine_args(define_connection_args(std::move(run), env), env), env),
                         env);
  run.arg(Arg::flag("once").with_help("Exit after one job has been processed (useful for tests and batch hosts)"));
  run.about = "Register with Supabase and process jobs from the queue until stopped";

  cli::Command check;
  check.name = "check";
  check = define_tool_args(define_engine_args(define_connection_args(std::move(check), env), env), env);
  check.about = "Verify credentials and that every configured engine speaks ACP, then exit";

  cli::Command exec;
  exec.name = "exec";
  exec = define_engine_args(std::move(exec), env);
  exec.arg(Arg::option("dir").with_type(ValueType::Path).with_default(".").with_help(
      "Workspace directory the agent runs in"));
  // Positional, so instructions of several words must be quoted as one argument; a second bare
  // word is refused as unexpected.
  exec.arg(Arg::positional("instructions").set_required().with_help("Instructions to send to the agent"));
  exec.about = "Run the first engine on local instructions without Supabase (harness smoke test)";

  cli::Command reg;
  reg.name = "register";
  reg.arg(Arg::positional("code").set_required().with_help("The registration code, e.g. ABCDE-FGHJK"));
  // Declared anew instead of through define_connection_args, because there both values are
  // required together with the email and password, which registration must not ask for.
  reg.arg(with_env(Arg::option("supabase_url"), env, "SUPABASE_URL")
              .with_help("Korvane server (Supabase project URL); built into release binaries"));
  reg.arg(with_env(Arg::option("publishable_key"), env, "SUPABASE_PUBLISHABLE_KEY", true)
              .with_help("Publishable key of the server; built into release binaries"));
  reg.arg(Arg::option("config")
              .with_type(ValueType::Path)
              .with_help("Where to save the settings (default: ~/.korvane-worker/worker.env)"));
  reg.arg(Arg::flag("force").with_help("Replace an existing settings file"));
  reg.about =
      "Add this machine as one of your workers, with a code from the desktop app (Workers → Add worker). Saves the "
      "worker's settings to ~/.korvane-worker/worker.env, which every command reads";

  // The order here is the order in the help's command list and in the message about a missing
  // subcommand.
  cmd.subcommand(std::move(run)).subcommand(std::move(check)).subcommand(std::move(exec)).subcommand(std::move(reg));
  return cmd;
}

// Rebuilding gives an independent definition and reads the environment again. The version is set
// on the root alone, so `-V` works before a subcommand and is refused after one.
cli::Command build_cli(const EnvLookup& env) {
  cli::Command cmd;
  cmd.name = kProgramName;
  cmd.version = kProgramVersion;
  cmd.about = kAbout;
  cmd.subcommand_required = true;
  // With no arguments at all the parser prints the short help to stderr and reports status 2,
  // before it would complain about the missing subcommand.
  cmd.help_when_called_without_args = true;
  return define_subcommands(std::move(cmd), env);
}

// --- reading the matches --------------------------------------------------------

std::vector<std::string> collect_arg_values(cli::Matches& m, const std::string& id) {
  // Flattens the occurrences in the order given: `--engine a,b --engine c` is stored as {a, b} and
  // {c} and comes out as a, b, c. The strings are moved out and the entry erased, so a second call
  // for the same id returns an empty vector, just as for an absent argument.
  std::vector<std::string> out;
  auto it = m.args.find(id);
  if (it == m.args.end()) return out;
  for (auto& occurrence : it->second.occurrences)
    for (auto& value : occurrence) out.push_back(std::move(value));
  m.args.erase(it);
  return out;
}

Result<ConnectionArgs> read_connection_args(cli::Matches& m) {
  ConnectionArgs c;
  KV_TRY(auto url, required_text(m, "supabase_url"));
  KV_TRY(auto key, required_text(m, "publishable_key"));
  KV_TRY(auto email, required_text(m, "email"));
  KV_TRY(auto password, required_text(m, "password"));
  c.supabase_url = std::move(url);
  c.publishable_key = std::move(key);
  c.email = std::move(email);
  c.password = std::move(password);
  return c;
}

Result<EngineArgs> read_engine_args(cli::Matches& m) {
  EngineArgs e;
  e.engines = collect_arg_values(m, "engines");
  KV_TRY(auto policy, required_text(m, "permission_policy"));
  // The parser has already limited the text to the two names, so the last branch is hit only when
  // a name is offered in the definition without being mapped here.
  if (policy == permission_policy_value(PermissionPolicy::Allow).name)
    e.permission_policy = PermissionPolicy::Allow;
  else if (policy == permission_policy_value(PermissionPolicy::Reject).name)
    e.permission_policy = PermissionPolicy::Reject;
  else
    return missing("permission_policy");
  return e;
}

Result<WorkerArgs> read_worker_args(cli::Matches& m) {
  WorkerArgs w;
  w.name = m.take_one("name");
  w.work_dir = m.take_one("work_dir");
  KV_TRY(auto poll, required_u64(m, "poll_interval_secs"));
  KV_TRY(auto heartbeat, required_u64(m, "heartbeat_interval_secs"));
  KV_TRY(auto timeout, required_u64(m, "job_timeout_secs"));
  w.poll_interval_secs = poll;
  w.heartbeat_interval_secs = heartbeat;
  w.job_timeout_secs = timeout;
  w.keep_workspaces = m.get_flag("keep_workspaces");
  // Zero is a valid number here and is passed on as it is; the help text gives it the meaning
  // "off".
  KV_TRY(auto status_interval, required_u64(m, "engine_status_interval_secs"));
  w.engine_status_interval_secs = status_interval;
  return w;
}

Result<ToolArgs> read_tool_args(cli::Matches& m) {
  ToolArgs t;
  t.mcp_config = m.take_one("mcp_config");
  KV_TRY(auto url, required_text(m, "freecad_rpc_url"));
  t.freecad_rpc_url = std::move(url);
  t.freecad_launch = m.take_one("freecad_launch");
  t.freecad_rpc_token = m.take_one("freecad_rpc_token");
  // contains() must come before the read, because collect_arg_values gives an empty vector for an
  // absent argument. The check keeps "not given" as an empty optional, distinct from a list the
  // user supplied.
  if (m.contains("builtin_agents")) t.builtin_agents = collect_arg_values(m, "builtin_agents");
  return t;
}

// --- parsing ----------------------------------------------------------------------

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return kProgramName;
  // "/opt/bin/korvane-worker" becomes "korvane-worker"; a path ending in a slash has an empty file
  // name and falls back to the built-in name on the next line.
  std::string file = std::filesystem::path(argv.front()).filename().string();
  if (file.empty() || !is_valid_utf8(file)) return kProgramName;
  return file;
}

CliParse parse_cli_args(const std::vector<std::string>& argv, const EnvLookup& env) {
  const std::string program = program_name(argv);
  // Drops the program path. The test for an empty `argv` is needed because begin() + 1 would then
  // lie past the end.
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());

  CliParse out;
  {
    // The definition is a temporary that is gone after this statement. That works because matches
    // hold copies of the ids and values, not pointers into the definition.
    cli::ParseResult parsed = cli::parse(build_cli(env), args, program);
    // Help and version requests also end here, with the status and stream the parser chose for
    // them.
    if (!parsed.ok()) {
      out.status = parsed.status;
      out.text = std::move(parsed.text);
      out.to_stderr = parsed.to_stderr;
      return out;
    }
    cli::Matches& m = *parsed.matches;
    std::string name = m.subcommand_name;
    // The empty name must be tested first: the nested matches are allocated only when a subcommand
    // was found, and the other branch dereferences them.
    Result<Command> command = name.empty() ? Result<Command>(Error("a subcommand is required but one was not provided"))
                                           : read_command(name, *m.subcommand_matches);
    if (command.ok()) {
      out.cli = Cli{std::move(command).value()};
      return out;
    }
    // Rendered with the usage line of a freshly built definition, like any
    // other usage error.
    const std::string message = command.error().message();
    cli::Command fresh = build_cli(env);
    // Points into `fresh`, which therefore has to live until the text is rendered. Without a known
    // subcommand the usage line of the root is shown.
    const cli::Command* concerned = fresh.find_subcommand(name);
    out.text = concerned ? cli::render_error(*concerned, program + " " + name, message)
                         : cli::render_error(fresh, program, message);
  }
  out.status = 2;
  out.to_stderr = true;
  return out;
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // This is where the real process environment comes in; everything below works through the lookup
  // it is given.
  CliParse parsed = parse_cli_args(args, [](const std::string& name) { return platform::get_env(name); });
  if (parsed.cli) return std::move(*parsed.cli);
  std::FILE* stream = parsed.to_stderr ? stderr : stdout;
  std::fwrite(parsed.text.data(), 1, parsed.text.size(), stream);
  // Flushed before leaving so that the text is written in full. std::exit does not unwind the
  // stack, so local objects in this function and its callers are not destroyed.
  std::fflush(stream);
  std::exit(parsed.status);
}

}  // namespace korvane

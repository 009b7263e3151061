/*
 * Tests the worker's command line, from the argument list to a filled command record or to printed
 * text with an exit status. parse_with puts a program path in front and answers variable lookups
 * from a map, so the environment of the test process plays no part; parse_run and help_of build on
 * it for a successful run and for help output. A parse ends in one of two ways: a record of the
 * subcommand, or text for stdout with status 0 or for stderr with status 2. The last tests build
 * small definitions of their own and call the general parser directly.
 */
#include "config/cli_parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/cli.hpp"
#include "config/cli_definition.hpp"

namespace korvane {
namespace {

using EnvMap = std::map<std::string, std::string>;

// The returned function owns its copy of the map, so it stays usable after the caller's map is
// gone. An unset variable gives nullopt, which is not the same as a variable set to an empty
// value.
EnvLookup lookup_in(EnvMap env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

CliParse parse_with(std::vector<std::string> args, const EnvMap& env = {}) {
  // The parser expects the program path as the first item and takes the name for its usage lines
  // from it, hence "korvane-worker" in the expected texts.
  args.insert(args.begin(), "/opt/bin/korvane-worker");
  return parse_cli_args(args, lookup_in(env));
}

// Enough environment for `run` and `check` to have their required options.
EnvMap connected(EnvMap extra = {}) {
  EnvMap env{{"SUPABASE_URL", "https://db.example"},
             {"SUPABASE_PUBLISHABLE_KEY", "pk"},
             {"KORVANE_WORKER_EMAIL", "w@example.com"},
             {"KORVANE_WORKER_PASSWORD", "pw"}};
  // Extra entries overwrite the ones above but cannot remove any. A test that needs a variable to
  // be missing erases it from the result.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Shown when a parse fails unexpectedly, so that the parser's own message appears in the test
// output.
std::string describe(const CliParse& p) {
  return "status " + std::to_string(p.status) + (p.to_stderr ? " stderr:\n" : " stdout:\n") + p.text;
}

RunCmd parse_run(std::vector<std::string> args, EnvMap env) {
  // parse_with adds the program path afterwards, so the final order is path, "run", then the
  // test's arguments.
  args.insert(args.begin(), "run");
  CliParse p = parse_with(args, env);
  EXPECT_TRUE(p.cli) << describe(p);
  // An EXPECT does not leave the function, so this keeps the access to p.cli below from happening
  // without a record. The caller then checks a default record and may report more mismatches after
  // the real one.
  if (!p.cli) return {};
  EXPECT_TRUE(std::holds_alternative<RunCmd>(p.cli->subcommand));
  return std::get<RunCmd>(p.cli->subcommand);
}

using Items = std::vector<std::string>;

// --- values of `run` from the command line, the environment and defaults -----------

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  EnvMap env;
  // Looks just at the fields its case is about; the "defaults" case covers the full record.
  std::function<void(const RunCmd&)> check;
};

TEST(CliDefinition, RunValuesComeFromOptionThenEnvironmentThenDefault) {
  // Each field is looked up in three places in turn. With "--poll-interval-secs 7" and the
  // variable at 9 the result is 7, with the variable alone it is 9, and with neither it is the
  // default 5. List options are split at commas and add up over repeats: "--engine a,b --engine=c"
  // gives a, b, c, and the variable's x is dropped as a whole, not appended. Pieces are neither
  // trimmed nor filtered, so "a, b,,a," gives five items, the second with its leading space.
  const std::vector<RunCase> cases = {
      {"defaults", {}, {}, [](const RunCmd& r) {
         EXPECT_EQ(r.engine_args.engines, Items{"claude-code"});
         EXPECT_EQ(r.engine_args.permission_policy, PermissionPolicy::Allow);
         // Settings without a default stay nullopt, so later code can tell an unset value from a
         // given one and choose its own fallback.
         EXPECT_EQ(r.worker_args.name, std::nullopt);
         EXPECT_EQ(r.worker_args.work_dir, std::nullopt);
         EXPECT_EQ(r.worker_args.poll_interval_secs, 5u);
         EXPECT_EQ(r.worker_args.heartbeat_interval_secs, 30u);
         EXPECT_EQ(r.worker_args.job_timeout_secs, 3600u);
         EXPECT_FALSE(r.worker_args.keep_workspaces);
         EXPECT_EQ(r.worker_args.engine_status_interval_secs, 900u);
         EXPECT_EQ(r.tool_args.mcp_config, std::nullopt);
         EXPECT_EQ(r.tool_args.freecad_rpc_url, "http://127.0.0.1:9875");
         EXPECT_EQ(r.tool_args.freecad_launch, std::nullopt);
         EXPECT_EQ(r.tool_args.freecad_rpc_token, std::nullopt);
         EXPECT_EQ(r.tool_args.builtin_agents, std::nullopt);
         EXPECT_FALSE(r.once);
         // These four come from the variables that connected() supplies, because this case gives
         // no options.
         EXPECT_EQ(r.connection_args.supabase_url, "https://db.example");
         EXPECT_EQ(r.connection_args.publishable_key, "pk");
         EXPECT_EQ(r.connection_args.email, "w@example.com");
         EXPECT_EQ(r.connection_args.password, "pw");
       }},
      {"option wins over variable", {"--poll-interval-secs", "7"}, {{"KORVANE_POLL_INTERVAL_SECS", "9"}},
       [](const RunCmd& r) { EXPECT_EQ(r.worker_args.poll_interval_secs, 7u); }},
      {"variable without option", {}, {{"KORVANE_POLL_INTERVAL_SECS", "9"}},
       [](const RunCmd& r) { EXPECT_EQ(r.worker_args.poll_interval_secs, 9u); }},
      {"value after equals sign", {"--heartbeat-interval-secs=12"}, {},
       [](const RunCmd& r) { EXPECT_EQ(r.worker_args.heartbeat_interval_secs, 12u); }},
      {"zero passes on", {"--job-timeout-secs", "0", "--engine-status-interval-secs", "0"}, {},
       [](const RunCmd& r) {
         // Zero is not rejected or replaced at this stage; what it means is up to the code that
         // uses the number.
         EXPECT_EQ(r.worker_args.job_timeout_secs, 0u);
         EXPECT_EQ(r.worker_args.engine_status_interval_secs, 0u);
       }},
      {"largest u64", {"--job-timeout-secs", "18446744073709551615"}, {},
       [](const RunCmd& r) { EXPECT_EQ(r.worker_args.job_timeout_secs, 18446744073709551615ull); }},
      {"keep workspaces from variable true", {}, {{"KORVANE_KEEP_WORKSPACES", "true"}},
       [](const RunCmd& r) { EXPECT_TRUE(r.worker_args.keep_workspaces); }},
      {"keep workspaces from variable false", {}, {{"KORVANE_KEEP_WORKSPACES", "false"}},
       [](const RunCmd& r) { EXPECT_FALSE(r.worker_args.keep_workspaces); }},
      {"keep workspaces flag", {"--keep-workspaces", "--once"}, {},
       [](const RunCmd& r) {
         // A bare flag sets the value to true. In the next case its variable holds "yes", which
         // would be an error by itself, but a flag on the command line keeps the variable from
         // being read as a value.
         EXPECT_TRUE(r.worker_args.keep_workspaces);
         EXPECT_TRUE(r.once);
       }},
      {"flag given ignores its variable", {"--keep-workspaces"}, {{"KORVANE_KEEP_WORKSPACES", "yes"}},
       [](const RunCmd& r) { EXPECT_TRUE(r.worker_args.keep_workspaces); }},
      {"variables named after options without one", {}, {{"KORVANE_ONCE", "true"}, {"ONCE", "true"}},
       [](const RunCmd& r) { EXPECT_FALSE(r.once); }},
      {"empty worker name is kept", {}, {{"KORVANE_WORKER_NAME", ""}},
       [](const RunCmd& r) { EXPECT_EQ(r.worker_args.name, std::string()); }},
      {"empty connection values are kept", {}, {{"KORVANE_WORKER_PASSWORD", ""}},
       [](const RunCmd& r) { EXPECT_EQ(r.connection_args.password, ""); }},
      {"work dir unchanged", {"--work-dir", "rel/jobs"}, {},
       [](const RunCmd& r) { EXPECT_EQ(r.worker_args.work_dir, std::string("rel/jobs")); }},
      {"engines from variable", {}, {{"KORVANE_ENGINES", "codex,gemini-cli"}},
       [](const RunCmd& r) { EXPECT_EQ(r.engine_args.engines, (Items{"codex", "gemini-cli"})); }},
      {"engine occurrences accumulate and replace the variable", {"--engine", "a,b", "--engine=c"},
       {{"KORVANE_ENGINES", "x"}},
       [](const RunCmd& r) { EXPECT_EQ(r.engine_args.engines, (Items{"a", "b", "c"})); }},
      {"engine pieces untrimmed, empty and repeated", {"--engine", "a, b,,a,"}, {},
       [](const RunCmd& r) { EXPECT_EQ(r.engine_args.engines, (Items{"a", " b", "", "a", ""})); }},
      {"empty engines variable is one empty item", {}, {{"KORVANE_ENGINES", ""}},
       [](const RunCmd& r) { EXPECT_EQ(r.engine_args.engines, Items{""}); }},
      {"builtin agents option empty", {"--builtin-agents="}, {},
       [](const RunCmd& r) { EXPECT_EQ(r.tool_args.builtin_agents, Items{""}); }},
      {"builtin agents variable empty", {}, {{"KORVANE_BUILTIN_AGENTS", ""}},
       [](const RunCmd& r) { EXPECT_EQ(r.tool_args.builtin_agents, Items{""}); }},
      {"builtin agents list", {"--builtin-agents", "kestrelyn,x"}, {},
       [](const RunCmd& r) { EXPECT_EQ(r.tool_args.builtin_agents, (Items{"kestrelyn", "x"})); }},
      {"policy reject", {"--permission-policy", "reject"}, {},
       [](const RunCmd& r) { EXPECT_EQ(r.engine_args.permission_policy, PermissionPolicy::Reject); }},
      {"policy from variable", {}, {{"KORVANE_PERMISSION_POLICY", "reject"}},
       [](const RunCmd& r) { EXPECT_EQ(r.engine_args.permission_policy, PermissionPolicy::Reject); }},
      {"tool settings", {"--mcp-config", "m.json", "--freecad-rpc-url", "not a url", "--freecad-launch", "off"},
       {{"FREECAD_MCP_TOKEN", "tok"}},
       [](const RunCmd& r) {
         // Options and a variable fill one record together. The URL is taken as plain text, so
         // "not a url" passes the parser.
         EXPECT_EQ(r.tool_args.mcp_config, std::string("m.json"));
         EXPECT_EQ(r.tool_args.freecad_rpc_url, "not a url");
         EXPECT_EQ(r.tool_args.freecad_launch, std::string("off"));
         EXPECT_EQ(r.tool_args.freecad_rpc_token, std::string("tok"));
       }},
      {"connection options win over variables", {"--email", "cli@example.com", "--supabase-url", "http://x"}, {},
       [](const RunCmd& r) {
         // connected() sets both variables to other values, so these results can come from the
         // options alone.
         EXPECT_EQ(r.connection_args.email, "cli@example.com");
         EXPECT_EQ(r.connection_args.supabase_url, "http://x");
       }},
      {"a lone dash is a value", {"--name", "-"}, {},
       [](const RunCmd& r) { EXPECT_EQ(r.worker_args.name, std::string("-")); }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failures reported inside its check, which would otherwise point at a
    // shared line.
    SCOPED_TRACE(c.name);
    // The connection variables are added for each case, since `run` is refused without its four
    // required values.
    c.check(parse_run(c.args, connected(c.env)));
  }
}

TEST(CliDefinition, OtherSubcommandsReadTheirFields) {
  {
    // No environment is given, which shows that `exec` needs no connection settings.
    CliParse p = parse_with({"exec", "--engine", "codex", "--permission-policy", "reject", "make a cube now"});
    ASSERT_TRUE(p.cli) << describe(p);
    // The reference points into p, so p has to stay alive while e is used; hence one block for
    // each parse.
    const auto& e = std::get<ExecCmd>(p.cli->subcommand);
    EXPECT_EQ(e.instructions, "make a cube now");
    // The default is the current directory, given as a relative path.
    EXPECT_EQ(e.dir, ".");
    EXPECT_EQ(e.engine_args.engines, Items{"codex"});
    EXPECT_EQ(e.engine_args.permission_policy, PermissionPolicy::Reject);
  }
  {
    // exec has no tool settings, so a bad one in the environment does not matter.
    CliParse p = parse_with({"exec", "--dir", "/tmp/ws", "--", "--not-an-option"}, {{"KORVANE_MCP_CONFIG", ""}});
    ASSERT_TRUE(p.cli) << describe(p);
    const auto& e = std::get<ExecCmd>(p.cli->subcommand);
    EXPECT_EQ(e.dir, "/tmp/ws");
    // What follows "--" is taken as a plain value, so instructions may begin with dashes without
    // being read as an option.
    EXPECT_EQ(e.instructions, "--not-an-option");
  }
  {
    // `register` reads the server's URL from its variable, but its config path and force flag have
    // no variable. The two made-up names set here must leave those fields untouched.
    CliParse p = parse_with({"register", " ABCDE-FGHJK "}, {{"SUPABASE_URL", "https://reg.example"},
                                                             {"KORVANE_CONFIG", "ignored"},
                                                             {"KORVANE_FORCE", "true"}});
    ASSERT_TRUE(p.cli) << describe(p);
    const auto& r = std::get<RegisterCmd>(p.cli->subcommand);
    // The code keeps its surrounding spaces, so trimming is left to whoever uses it.
    EXPECT_EQ(r.code, " ABCDE-FGHJK ");
    EXPECT_EQ(r.supabase_url, std::string("https://reg.example"));
    // Unlike `run`, `register` accepts a missing key or URL and leaves the field empty for later
    // code to settle.
    EXPECT_EQ(r.publishable_key, std::nullopt);
    EXPECT_EQ(r.config, std::nullopt);
    EXPECT_FALSE(r.force);
  }
  {
    // The options stand before the positional code; "C" is still taken as the code and not as a
    // value of the option in front of it.
    CliParse p = parse_with({"register", "--config", "w.env", "--force", "--publishable-key", "k", "C"});
    ASSERT_TRUE(p.cli) << describe(p);
    const auto& r = std::get<RegisterCmd>(p.cli->subcommand);
    EXPECT_EQ(r.supabase_url, std::nullopt);
    EXPECT_EQ(r.publishable_key, std::string("k"));
    EXPECT_EQ(r.config, std::string("w.env"));
    EXPECT_TRUE(r.force);
  }
  {
    // `check` needs the same connection values as `run`, so connected() is required here too.
    CliParse p = parse_with({"check", "--engine", "opencode"}, connected());
    ASSERT_TRUE(p.cli) << describe(p);
    const auto& c = std::get<CheckCmd>(p.cli->subcommand);
    EXPECT_EQ(c.engine_args.engines, Items{"opencode"});
    EXPECT_EQ(c.connection_args.email, "w@example.com");
    // The tool settings get the same default as under `run`.
    EXPECT_EQ(c.tool_args.freecad_rpc_url, "http://127.0.0.1:9875");
  }
}

// --- usage errors ------------------------------------------------------------------

struct ErrorCase {
  std::vector<std::string> args;
  EnvMap env;
  // Fragments are searched for one by one, so their order in this list does not matter. A test of
  // the order within the message has to put the lines into a single fragment.
  std::vector<std::string> expected;  // lines or fragments the message must hold
};

TEST(CliDefinition, UsageErrorsGoToStderrWithStatus2) {
  // The usage line names the required options even when their values came from the environment, so
  // it is the same for the cases below that do and do not set them.
  const std::string run_usage =
      "Usage: korvane-worker run [OPTIONS] --supabase-url <SUPABASE_URL> --publishable-key <PUBLISHABLE_KEY> "
      "--email <EMAIL> --password <PASSWORD>\n";
  // Some neighbouring cases differ for a reason. "--job-timeout-secs=-1" hands over "-1", which is
  // then refused as a number, while a separate "-1" looks like an option, so the value counts as
  // missing. "+5" and "1.5" fail because digits alone are allowed. 18446744073709551616 is one
  // more than a 64-bit unsigned number can hold, and the largest value that fits is accepted in
  // the test above. Missing required options are listed together and in the order of the
  // definition, not one at a time.
  const std::vector<ErrorCase> cases = {
      {{"run", "--keep-workspaces=true"}, connected(),
       {"error: unexpected value 'true' for '--keep-workspaces' found; no more were expected\n", run_usage}},
      {{"run"}, connected({{"KORVANE_KEEP_WORKSPACES", "1"}}),
       {"error: invalid value '1' for '--keep-workspaces'\n  [possible values: true, false]\n"}},
      {{"run"}, connected({{"KORVANE_KEEP_WORKSPACES", "yes"}}), {"[possible values: true, false]"}},
      {{"run", "--poll-interval-secs", "x"}, connected(),
       {"error: invalid value 'x' for '--poll-interval-secs <POLL_INTERVAL_SECS>': invalid digit found in string\n"}},
      {{"run", "--job-timeout-secs=-1"}, connected(), {"error: invalid value '-1' for '--job-timeout-secs"}},
      {{"run", "--job-timeout-secs", "-1"}, connected(),
       {"error: a value is required for '--job-timeout-secs <JOB_TIMEOUT_SECS>' but none was supplied\n"}},
      {{"run", "--job-timeout-secs", "1.5"}, connected(), {"invalid digit found in string"}},
      {{"run", "--job-timeout-secs", "+5"}, connected(), {"invalid digit found in string"}},
      {{"run", "--job-timeout-secs", "18446744073709551616"}, connected(), {"number too large to fit in target type"}},
      {{"run"}, connected({{"KORVANE_JOB_TIMEOUT_SECS", ""}}),
       {"error: invalid value '' for '--job-timeout-secs <JOB_TIMEOUT_SECS>': cannot parse integer from empty string"}},
      {{"run"}, connected({{"KORVANE_WORK_DIR", ""}}),
       {"error: a value is required for '--work-dir <WORK_DIR>' but none was supplied\n"}},
      {{"run", "--work-dir="}, connected(), {"a value is required for '--work-dir <WORK_DIR>'"}},
      {{"run", "--work-dir", ""}, connected(), {"a value is required for '--work-dir <WORK_DIR>'"}},
      {{"exec", "--dir=", "x"}, {}, {"error: a value is required for '--dir <DIR>' but none was supplied\n"}},
      {{"register", "--config=", "C"}, {}, {"error: a value is required for '--config <CONFIG>' but none was supplied"}},
      {{"run"}, connected({{"KORVANE_MCP_CONFIG", ""}}),
       {"error: a value is required for '--mcp-config <MCP_CONFIG>' but none was supplied"}},
      {{"check"}, connected({{"KORVANE_MCP_CONFIG", ""}}), {"'--mcp-config <MCP_CONFIG>'", "Usage: korvane-worker check"}},
      {{"run", "--name"}, connected(), {"error: a value is required for '--name <NAME>' but none was supplied"}},
      {{"run", "--permission-policy", "deny"}, connected(),
       {"error: invalid value 'deny' for '--permission-policy <PERMISSION_POLICY>'\n  [possible values: allow, reject]\n"}},
      {{"run", "--permission-policy", "Reject"}, connected(),
       {"[possible values: allow, reject]", "tip: a similar value exists: 'reject'"}},
      {{"exec", "x"}, {{"KORVANE_PERMISSION_POLICY", "ALLOW"}}, {"invalid value 'ALLOW' for '--permission-policy"}},
      {{"run"}, {}, {"error: the following required arguments were not provided:\n  --supabase-url <SUPABASE_URL>\n"
                     "  --publishable-key <PUBLISHABLE_KEY>\n  --email <EMAIL>\n  --password <PASSWORD>\n\n" + run_usage}},
      {{"check"}, [] { auto e = connected(); e.erase("KORVANE_WORKER_PASSWORD"); return e; }(),
       {"error: the following required arguments were not provided:\n  --password <PASSWORD>\n\nUsage:"}},
      {{"run"}, [] { auto e = connected(); e.erase("SUPABASE_URL"); return e; }(),
       {"not provided:\n  --supabase-url <SUPABASE_URL>\n\n"}},
      {{"run"}, [] { auto e = connected(); e.erase("SUPABASE_PUBLISHABLE_KEY"); return e; }(),
       {"not provided:\n  --publishable-key <PUBLISHABLE_KEY>\n\n"}},
      {{"run"}, [] { auto e = connected(); e.erase("KORVANE_WORKER_EMAIL"); return e; }(),
       {"not provided:\n  --email <EMAIL>\n\n"}},
      {{"run", "--email", "a@x", "--email", "b@x"}, connected(),
       {"error: the argument '--email <EMAIL>' cannot be used multiple times\n"}},
      {{"run", "--once", "--once"}, connected(), {"error: the argument '--once' cannot be used multiple times\n"}},
      {{"run", "--permission-policy", "allow", "--permission-policy=allow"}, connected(),
       {"'--permission-policy <PERMISSION_POLICY>' cannot be used multiple times"}},
      {{"exec"}, {}, {"error: the following required arguments were not provided:\n  <INSTRUCTIONS>\n",
                      "Usage: korvane-worker exec [OPTIONS] <INSTRUCTIONS>\n"}},
      {{"exec", "make", "a", "cube"}, {}, {"error: unexpected argument 'a' found\n"}},
      {{"exec", "--email", "e", "x"}, {}, {"error: unexpected argument '--email' found\n"}},
      {{"exec", "--mcp-config", "m", "x"}, {}, {"error: unexpected argument '--mcp-config' found\n"}},
      {{"register"}, {}, {"error: the following required arguments were not provided:\n  <CODE>\n"}},
      {{"register", "--email", "e", "C"}, {}, {"unexpected argument '--email' found"}},
      {{"--name", "n", "run"}, connected(), {"error: unexpected argument '--name' found\n",
                                             "Usage: korvane-worker <COMMAND>\n"}},
      {{"--engine", "codex", "run"}, connected(), {"error: unexpected argument '--engine' found\n"}},
      {{"run", "--version"}, connected(), {"error: unexpected argument '--version' found\n"}},
      {{"run", "-V"}, connected(), {"error: unexpected argument '-V' found\n"}},
      {{"run", "-e"}, connected(), {"error: unexpected argument '-e' found\n"}},
      {{"run", "--enigne", "codex"}, connected(),
       {"error: unexpected argument '--enigne' found\n\n  tip: a similar argument exists: '--engine'\n\nUsage:"}},
      {{"run", "--help=yes"}, connected(), {"unexpected value 'yes' for '--help' found"}},
      {{"rnu"}, {}, {"error: unrecognized subcommand 'rnu'\n\n  tip: a similar subcommand exists: 'run'\n"}},
      {{"frobnicate"}, {}, {"error: unrecognized subcommand 'frobnicate'\n\nUsage: korvane-worker <COMMAND>\n"}},
      {{"--"}, {}, {"error: a subcommand is required but one was not provided\n"
                    "  [subcommands: run, check, exec, register, help]\n"}},
      {{"help", "nope"}, {}, {"error: unrecognized subcommand 'nope'\n"}},
      {{"run", std::string("--name=\xff")}, connected(), {"error: invalid UTF-8 was detected in one or more arguments"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments serve as the case's name. Cases that differ in their environment alone
    // show the same text, so the message printed with the failure tells them apart.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    CliParse p = parse_with(c.args, c.env);
    // Stops at the first command line that is wrongly accepted, as the later checks have no error
    // text to work on then.
    ASSERT_FALSE(p.cli);
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.to_stderr);
    // rfind with position 0 can match just at the start, so this is a test for the prefix.
    EXPECT_EQ(p.text.rfind("error: ", 0), 0u) << p.text;
    // The newline in front makes sure that the usage stands on a line of its own.
    EXPECT_NE(p.text.find("\nUsage: korvane-worker"), std::string::npos) << p.text;
    // The closing hint must be the very end of the text, after a blank line, whatever the error
    // was.
    EXPECT_TRUE(p.text.ends_with("\n\nFor more information, try '--help'.\n")) << p.text;
    for (const auto& e : c.expected) EXPECT_NE(p.text.find(e), std::string::npos) << "missing: " << e << "\n" << p.text;
  }
}

// The definition's required flags and defaults keep these from happening;
// the readers still refuse to make a record without the value.
TEST(CliDefinition, ReadersNameTheFirstMissingField) {
  // Built by hand, because a parse through the real definition would stop at the missing argument
  // before a reader could see it.
  cli::Matches empty;
  // Makes a match result that holds just the given ids with one value each, as though they had
  // been typed on the command line.
  auto only = [](std::map<std::string, std::string> values) {
    cli::Matches m;
    for (auto& [id, v] : values) m.args[id] = cli::ArgValues{cli::ValueSource::CommandLine, {{v}}};
    return m;
  };
  const std::string prefix = "the following required argument was not provided: ";
  EXPECT_EQ(read_connection_args(empty).error().message(), prefix + "supabase_url");
  // The password is missing as well, but the first gap in the order URL, key, email, password is
  // the one reported. The following cases close one gap after another to move the report along.
  auto m = only({{"supabase_url", "u"}, {"email", "e"}});
  EXPECT_EQ(read_connection_args(m).error().message(), prefix + "publishable_key");
  m = only({{"supabase_url", "u"}, {"publishable_key", "k"}, {"password", "p"}});
  EXPECT_EQ(read_connection_args(m).error().message(), prefix + "email");
  m = only({{"supabase_url", "u"}, {"publishable_key", "k"}, {"email", "e"}});
  EXPECT_EQ(read_connection_args(m).error().message(), prefix + "password");
  // Engines are given and the policy is not, which is an error; the reverse case below is not.
  m = only({{"engines", "codex"}});
  EXPECT_EQ(read_engine_args(m).error().message(), prefix + "permission_policy");
  EXPECT_EQ(read_tool_args(empty).error().message(), prefix + "freecad_rpc_url");
  // A missing engine list is read as an empty list instead of an error, so code using the record
  // has to cope with no engines.
  m = only({{"permission_policy", "allow"}});
  auto engines = read_engine_args(m);
  ASSERT_TRUE(engines.ok());
  EXPECT_TRUE(engines->engines.empty());
}

TEST(CliDefinition, NonUtf8PathsPassUnchanged) {
  // The byte 0xFF cannot occur in UTF-8. A path option takes it unchanged, since file names on
  // Linux are bytes, while "--name" refuses it in the usage errors above.
  const std::string path = "dir-\xff";
  CliParse p = parse_with({"exec", "--dir", path, "go"});
  ASSERT_TRUE(p.cli) << describe(p);
  EXPECT_EQ(std::get<ExecCmd>(p.cli->subcommand).dir, path);
}

// --- help and version ---------------------------------------------------------------

std::string help_of(std::vector<std::string> args, const EnvMap& env = {}) {
  CliParse p = parse_with(std::move(args), env);
  EXPECT_FALSE(p.cli);
  EXPECT_EQ(p.status, 0);
  EXPECT_FALSE(p.to_stderr);
  return p.text;
}

// The line after the option's own line: its help text and notes.
std::string description_of(const std::string& help, const std::string& option) {
  // Six spaces come before an option that has no short form, so "-h, --help" cannot be found this
  // way. The search matches the start of the option's line, so pass the value name too where one
  // option's name begins another's.
  auto at = help.find("\n      " + option);
  // The returned text names the option, so a comparison with the expected line fails with a clear
  // reason.
  if (at == std::string::npos) return "<no option " + option + ">";
  // at is the newline before the option's line. Searching from at + 1 skips it and finds the end
  // of that line, and the description starts right after.
  auto start = help.find('\n', at + 1) + 1;
  return help.substr(start, help.find('\n', start) - start);
}

TEST(CliHelp, ShortAndLongFormsOfRun) {
  const std::string shorter = help_of({"run", "-h"});
  const std::string longer = help_of({"run", "--help"});
  // The short form puts the allowed values in brackets behind the description, and the long form
  // gives them a list with an explanation for each. The two must not be mixed, so the test also
  // checks that the other form's wording is absent.
  EXPECT_NE(shorter.find("[default: allow] [possible values: allow, reject]"), std::string::npos) << shorter;
  EXPECT_EQ(shorter.find("Possible values:"), std::string::npos);
  EXPECT_NE(shorter.find("Print help (see more with '--help')"), std::string::npos);

  EXPECT_NE(longer.find("Possible values:\n"
                        "          - allow: Approve tool calls (the worker host is the sandbox)\n"
                        "          - reject: Reject every tool call that asks for permission\n"),
            std::string::npos)
      << longer;
  EXPECT_EQ(longer.find("[possible values:"), std::string::npos);
  EXPECT_NE(longer.find("Print help (see a summary with '-h')"), std::string::npos);

  // The help subcommand prints the long form.
  EXPECT_EQ(help_of({"help", "run"}), longer);
  EXPECT_TRUE(shorter.starts_with("Register with Supabase and process jobs from the queue until stopped\n"));
}

TEST(CliHelp, FormsAreTheSameWithoutDescribedValues) {
  // The top level and `register` have no values with explanations, so there is nothing for the
  // long form to add and the two texts must be equal.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"register"}}) {
    // Works on a copy of the arguments, so the flag of one call does not remain for the next.
    auto with = [&](const char* flag) {
      auto a = args;
      a.push_back(flag);
      return help_of(a);
    };
    const std::string text = with("--help");
    EXPECT_EQ(with("-h"), text);
    // Without a difference between the forms, the help option does not point to the other one as
    // it does under `run`.
    EXPECT_NE(text.find("  -h, --help\n          Print help\n"), std::string::npos) << text;
  }
  const std::string top = help_of({"--help"});
  EXPECT_EQ(help_of({"help"}), top);
  EXPECT_TRUE(top.starts_with("TALM Korvane (珂岚) headless job worker\n")) << top;
  EXPECT_NE(top.find("  -V, --version\n          Print version\n"), std::string::npos);
  for (const char* about : {"Register with Supabase and process jobs from the queue until stopped",
                            "Verify credentials and that every configured engine speaks ACP, then exit",
                            "Run the first engine on local instructions without Supabase (harness smoke test)",
                            "Add this machine as one of your workers, with a code from the desktop app (Workers → Add "
                            "worker). Saves the worker's settings to ~/.korvane-worker/worker.env, which every "
                            "command reads"})
    EXPECT_NE(top.find(about), std::string::npos) << about;
  // The version flag belongs to the top level; `run --version` is a usage error in the cases
  // above.
  EXPECT_EQ(help_of({"run", "--help"}).find("--version"), std::string::npos);
}

TEST(CliHelp, OptionTextsAndNotes) {
  // Two of these variables are ordinary and three are secret. The shared "s3cret" prefix lets one
  // search cover the secret ones.
  const std::string run = help_of({"run", "--help"}, {{"SUPABASE_URL", "https://db.example"},
                                                      {"KORVANE_WORKER_EMAIL", "w@example.com"},
                                                      {"KORVANE_WORKER_PASSWORD", "s3cret-pw"},
                                                      {"SUPABASE_PUBLISHABLE_KEY", "s3cret-pk"},
                                                      {"FREECAD_MCP_TOKEN", "s3cret-tok"}});
  EXPECT_EQ(run.find("s3cret"), std::string::npos) << run;
  const std::map<std::string, std::string> expected = {
      {"--supabase-url <SUPABASE_URL>", "          [env: SUPABASE_URL=https://db.example]"},
      {"--publishable-key <PUBLISHABLE_KEY>",
       "          Publishable (anon) key of the Supabase project [env: SUPABASE_PUBLISHABLE_KEY]"},
      {"--email <EMAIL>",
       "          Email of the worker account (must have app_metadata.role = \"worker\") "
       "[env: KORVANE_WORKER_EMAIL=w@example.com]"},
      {"--password <PASSWORD>", "          [env: KORVANE_WORKER_PASSWORD]"},
      {"--engine <ENGINES>",
       "          Engine ids this worker runs, comma-separated. Jobs that ask for no engine run on the first. Each "
       "engine starts with its preset command, or with KORVANE_ENGINE_COMMAND_<ID> (e.g. "
       "KORVANE_ENGINE_COMMAND_CLAUDE_CODE). An agent gets only some of the worker's environment variables (such as "
       "PATH, HOME, the locale, proxy and certificate settings, and names starting with ANTHROPIC_, CLAUDE_, OPENAI_, "
       "CODEX_, GEMINI_, GOOGLE_ or OPENCODE_); name more in KORVANE_AGENT_ENV, comma-separated (e.g. "
       "AWS_PROFILE,NO_BROWSER). KORVANE_*, PELMO_* and SUPABASE_* variables never reach an agent "
       "[env: KORVANE_ENGINES=] [default: claude-code]"},
      {"--name <NAME>",
       "          Display name in the worker pool. Defaults to the host name [env: KORVANE_WORKER_NAME=]"},
      {"--poll-interval-secs <POLL_INTERVAL_SECS>", "          [env: KORVANE_POLL_INTERVAL_SECS=] [default: 5]"},
      {"--heartbeat-interval-secs <HEARTBEAT_INTERVAL_SECS>",
       "          [env: KORVANE_HEARTBEAT_INTERVAL_SECS=] [default: 30]"},
      {"--keep-workspaces",
       "          Keep job workspaces on disk after the job finishes [env: KORVANE_KEEP_WORKSPACES=]"},
      {"--mcp-config <MCP_CONFIG>",
       "          JSON file with MCP servers for agents (`{\"mcpServers\": {...}}`). Defaults to "
       "~/.korvane-worker/mcp.json when that file exists [env: KORVANE_MCP_CONFIG=]"},
      {"--freecad-rpc-url <FREECAD_RPC_URL>",
       "          FreeCAD MCP addon RPC server (FreeCAD must be running with it started) "
       "[env: KORVANE_FREECAD_RPC_URL=] [default: http://127.0.0.1:9875]"},
      {"--freecad-rpc-token <FREECAD_RPC_TOKEN>",
       "          Token for the FreeCAD RPC server, if one is configured in the addon [env: FREECAD_MCP_TOKEN]"},
      {"--once", "          Exit after one job has been processed (useful for tests and batch hosts)"},
  };
  // The full line is compared, so a change to a help text or a default in the definition has to be
  // repeated in the table above.
  for (const auto& [option, line] : expected) EXPECT_EQ(description_of(run, option), line) << option;
  // Guards against longer explanations of an option group turning up in the user's help.
  for (const char* group : {"Engines are the ACP agent harnesses", "Host tools for agents"})
    EXPECT_EQ(run.find(group), std::string::npos) << group;

  // The same secret variable is described in other words under `register`, so the hiding is
  // checked for that definition too.
  const std::string reg = help_of({"help", "register"}, {{"SUPABASE_PUBLISHABLE_KEY", "s3cret-pk"}});
  EXPECT_EQ(reg.find("s3cret"), std::string::npos);
  EXPECT_EQ(description_of(reg, "--publishable-key <PUBLISHABLE_KEY>"),
            "          Publishable key of the server; built into release binaries [env: SUPABASE_PUBLISHABLE_KEY]");
  // A positional argument is listed with an indent of two spaces, which description_of does not
  // look for, so the text is searched directly.
  EXPECT_NE(reg.find("  <CODE>\n          The registration code, e.g. ABCDE-FGHJK\n"), std::string::npos) << reg;
  EXPECT_NE(help_of({"exec", "-h"}).find("Workspace directory the agent runs in [default: .]"), std::string::npos);
}

TEST(CliHelp, VersionAndCallWithoutArguments) {
  // The printed version is fixed here, so this line has to change together with the program's
  // version.
  for (const char* flag : {"-V", "--version"}) EXPECT_EQ(help_of({flag}), "korvane-worker 0.3.0\n");
  // A call without arguments prints the same text as --help, but as an error: status 2 and stderr,
  // so a script does not take it for success.
  CliParse none = parse_with({});
  EXPECT_FALSE(none.cli);
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.to_stderr);
  EXPECT_EQ(none.text, help_of({"--help"}));
}

TEST(CliHelp, ProgramNameComesFromTheFirstArgument) {
  // The folder part is cut off. A name that is not valid UTF-8, or a missing first argument, falls
  // back to "korvane-worker".
  EXPECT_EQ(program_name({"/usr/local/bin/kw"}), "kw");
  EXPECT_EQ(program_name({"kw-\xff"}), "korvane-worker");
  EXPECT_EQ(program_name({}), "korvane-worker");
  // An incomplete command is used on purpose, since its error carries a usage line in which the
  // name can be seen.
  CliParse p = parse_cli_args({"./kw", "exec"}, lookup_in({}));
  EXPECT_NE(p.text.find("Usage: kw exec [OPTIONS] <INSTRUCTIONS>"), std::string::npos) << p.text;
}

// --- the parser on a definition of its own ----------------------------------------------

TEST(CliParser, HiddenVariableValuesStayOutOfErrors) {
  cli::Command cmd;
  cmd.name = "tool";
  // The last argument marks the variable's value as hidden. The value is handed over with the
  // definition, so this test needs no lookup function.
  cmd.arg(cli::Arg::option("level").with_type(cli::ValueType::U64).with_env("LEVEL", "s3cret", true));
  cmd.arg(cli::Arg::option("mode").with_possible_values({{"a", ""}, {"b", ""}}).with_env("MODE", "s3cret", true));
  auto r = cli::parse(cmd, {}, "tool");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.text.find("s3cret"), std::string::npos) << r.text;
  // The usual wording quotes the bad value after "invalid value"; for a hidden one the quote is
  // left out and the rest of the message stays.
  EXPECT_NE(r.text.find("invalid value for '--level <LEVEL>'"), std::string::npos) << r.text;
  // A valid level on the command line replaces the bad variable, so the parse gets as far as the
  // mode and its error, which has its own wording.
  r = cli::parse(cmd, {"--level", "1"}, "tool");
  EXPECT_EQ(r.text.find("s3cret"), std::string::npos) << r.text;
  // The allowed values may still be listed, as they come from the definition and not from the
  // environment.
  EXPECT_NE(r.text.find("invalid value for '--mode <MODE>'\n  [possible values: a, b]"), std::string::npos) << r.text;
}

TEST(CliParser, HelpSubcommandWalksNestedNames) {
  cli::Command inner;
  inner.name = "inner";
  inner.about = "The inner one";
  cli::Command outer;
  outer.name = "outer";
  outer.about = "The outer one";
  // The tree is put together from the inside out, so outer already has its subcommand when it is
  // added to top.
  outer.subcommand(inner);
  cli::Command top;
  top.name = "top";
  top.subcommand(outer);
  // The general parser gets its arguments without the program path and takes the name separately.
  // The words after "help" are followed down the tree, and the usage line shows the full path "top
  // outer inner".
  auto r = cli::parse(top, {"help", "outer", "inner"}, "top");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.text.starts_with("The inner one\n\nUsage: top outer inner\n")) << r.text;
  // "help" itself can be asked about, although the definition above never adds it.
  r = cli::parse(top, {"help", "help"}, "top");
  EXPECT_NE(r.text.find("Usage: top help [COMMAND]..."), std::string::npos) << r.text;
  // A command with subcommands may be called without one here; demanding one is a property of the
  // worker's own definition, not of the parser in general.
  r = cli::parse(top, {"outer"}, "top");
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.matches->subcommand_name, "outer");
}

TEST(CliParser, SuggestsOnlyNearMisses) {
  const std::vector<std::string> names = {"run", "check", "exec", "register", "help"};
  // One slip in a word is close enough: two swapped letters in "rnu", a missing one in "regster".
  // "x" and "deploy" are too far from each name, and then no tip is better than a misleading one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"rnu", "run"},     {"ru", "run"},        {"chekc", "check"}, {"regster", "register"},
      {"exce", "exec"},   {"frobnicate", {}},   {"x", {}},          {"deploy", {}},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(cli::closest_match(given, names), expected) << given;
  // Swapping two neighbouring letters counts as one edit, where plain insertions, deletions and
  // replacements would need two. This is what brings typing slips such as "rnu" within reach of a
  // suggestion.
  EXPECT_EQ(cli::edit_distance("engine", "enigne"), 1u);
  EXPECT_EQ(cli::edit_distance("", "abc"), 3u);
}

}  // namespace
}  // namespace korvane

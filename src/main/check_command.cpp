// `check`: everything `run` will need, verified once with one marked line per
// finding. Engines are tried one after the other, each in a fresh temporary
// directory that is removed afterwards; only a failed engine fails the command.

// GCC 12 pairs Asio's coroutine-frame allocator with the sized global
// delete in this file and warns although the frame's own operator delete
// is the one called.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "main/check_command.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "acp/acp_client.hpp"
#include "acp/connection.hpp"
#include "acp/engines.hpp"
#include "builtin/builtin_agents.hpp"
#include "builtin/host_tools.hpp"
#include "engine_status/engine_status.hpp"
#include "engine_status/agent_leftovers.hpp"
#include "engine_status/usage_probe.hpp"
#include "freecad/client.hpp"
#include "platform/spill_buffer.hpp"
#include "supabase/client.hpp"
#include "util/blocking_fs.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace korvane {

namespace {

constexpr const char* kCheckDirPrefix = "korvane-check-";
constexpr const char* kSessionContext = "could not open a session (is the engine logged in?)";

// One finding, one line. Much of a line comes from outside (the backend's
// user id, an agent's name, labels and error texts), so its control
// characters are written as escapes, as the log writes them: no line break
// can forge a finding and no control sequence reaches the terminal.
void out(std::string_view finding) {
  std::string line = escape_control_chars(finding);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// "/agentInfo/title", else "/agentInfo/name"; a title that is there but not
// a string does not fall back to the name.
std::string agent_name(const Json& init) {
  const Json* info = json_get(init, "agentInfo");
  const Json* chosen = info ? json_get(*info, "title") : nullptr;
  if (!chosen && info) chosen = json_get(*info, "name");
  if (chosen && chosen->is_string()) return chosen->get<std::string>();
  return "unnamed";
}

// A fresh directory in the system's temporary folder, which is made with its
// missing parents when it is not there yet (a TMPDIR set for the worker
// alone). A folder that is a file or cannot be written is named in the error.
Result<std::filesystem::path> make_check_dir(const HostPaths& host) {
  namespace fs = std::filesystem;
  const fs::path tmp = temp_directory(host.tmpdir);
  std::error_code ec;
  fs::create_directories(tmp, ec);  // a folder that is a file fails with "Not a directory"
  fs::path dir = tmp / (kCheckDirPrefix + new_uuid_v4());
  if (!ec) fs::create_directory(dir, ec);
  if (ec) return Error("temporary folder " + path_text(tmp) + ": " + ec.message());
  return dir;
}

std::vector<std::string> collect_mcp_server_names(const McpServerList& servers) {
  std::vector<std::string> names;
  for (const auto& [name, server] : servers) names.push_back(name);
  return names;
}

// The check directory goes on every way out of an engine's check, also when
// a signal stops the command while an agent runs in it; so does what the
// agents that ran there kept of it.
struct CheckDirRemoval {
  std::filesystem::path dir;
  std::vector<std::string> session_ids;
  const EngineHomes& homes;
  const RunStart began = RunStart::now();
  ~CheckDirRemoval() {
    remove_agent_leftovers(dir, session_ids, homes, began);
    (void)remove_tree_now(dir);
  }
};

// What an opened session showed, told once the usage is known.
struct OpenedSession {
  bool policy_cannot_hold = false;  // under `reject`, it offers no mode that asks
};

// A session that opened shows the engine logged in, unless its usage then
// tells that it is not (claude-agent-acp without a key opens one all the same).
std::string session_line(const std::string& engine_id, const Result<EngineStatus>& usage) {
  std::string line = "\u2713 engine " + engine_id + " opened a session";
  if (!usage || !reports_no_subscription(*usage)) line += " (it is logged in)";
  return line;
}

// The handshake, announced as it succeeds, and then a session.
Task<Result<OpenedSession>> check_handshake_and_session(const Engine& engine, PermissionPolicy policy,
                                                        AcpConnection& conn, const std::filesystem::path& dir,
                                                        std::vector<std::string>& session_ids,
                                                        const LimitScale& scale) {
  const StartLimits limits = agent_start_limits(scale);
  auto init_call = acp_initialize(conn, limits);
  auto init = co_await std::move(init_call);
  if (!init) co_return std::move(init).error();
  out("\u2713 engine " + engine.id + " speaks ACP (" + agent_name(*init) + ")");
  auto session_call = acp_new_session(conn, dir, {}, limits);
  auto session = co_await std::move(session_call);
  if (!session) co_return std::move(session).error().context(kSessionContext);
  session_ids.push_back(session->session_id);
  // `run` puts such a session in a mode that asks; one that offers none
  // cannot keep the policy, which the operator must know before a job.
  co_return OpenedSession{policy == PermissionPolicy::Reject &&
                          choose_asking_mode(*session).kind == AskingMode::Kind::Unoffered};
}

// Runs the engine's agent in `dir` for the handshake and the session; the
// agent is closed and what it kept of them is gone when this returns. A
// failed agent's last stderr lines are shown, as they usually say why.
Task<Result<OpenedSession>> check_agent(const Engine& engine, PermissionPolicy policy, const std::filesystem::path& dir,
                                        std::vector<std::string>& session_ids, const AgentHost& host) {
  auto ex = co_await asio::this_coro::executor;
  const RunStart began = RunStart::now();
  auto conn = spawn_agent(ex, engine.command, dir, policy, host.environment);
  if (!conn) co_return std::move(conn).error();
  auto talk = check_handshake_and_session(engine, policy, *conn, dir, session_ids, host.limit_scale);
  Result<OpenedSession> talked = co_await std::move(talk);
  if (!talked.ok()) {
    std::string tail = stderr_tail(*conn);
    if (!tail.empty()) err(std::string(kStderrHeading) + "\n" + escape_control_chars_by_line(tail) + "\n");
  }
  auto close = close_agent(std::move(*conn));
  co_await std::move(close);
  // The session test ran an agent here too; what it kept must not outlive
  // the directory, whether or not the usage probe follows.
  remove_agent_leftovers(dir, session_ids, host.engine_homes, began);
  co_return talked;
}

// An engine that cannot tell its subscription and usage still passes; one
// that tells it has no subscription fails, as `run` takes no job for it.
Status report_usage(const Engine& engine, const Result<EngineStatus>& usage) {
  if (!usage) {
    out("\u00b7 could not read the subscription and usage of engine " + engine.id + ": " + usage.error().one_line());
  } else if (reports_no_subscription(*usage)) {
    return Error("not logged in to a subscription (" + engine_status_summary(*usage) + ")");
  } else {
    out("\u2713 engine " + engine.id + " subscription: " + engine_status_summary(*usage));
  }
  return {};
}

// Every step of one engine's check, in its own directory.
Task<Status> run_engine_checks(const Engine& engine, PermissionPolicy policy, const ProcessSettings& settings) {
  KV_CO_TRY(std::filesystem::path dir, make_check_dir(settings.host));
  CheckDirRemoval removal{dir, {}, settings.agents.engine_homes};
  auto agent_check = check_agent(engine, policy, dir, removal.session_ids, settings.agents);
  Result<OpenedSession> opened = co_await std::move(agent_check);
  if (!opened) co_return std::move(opened).error();
  const AgentHost& host = settings.agents;
  auto usage_call = query_engine_usage(engine.command, dir, policy, host, usage_probe_limits(host.limit_scale));
  Result<EngineStatus> usage = co_await std::move(usage_call);
  // The session's line waits for the usage, which may tell otherwise.
  out(session_line(engine.id, usage));
  if (opened->policy_cannot_hold) out("\u00b7 " + no_asking_mode_text(engine.id));
  co_return report_usage(engine, usage);
}

// Prints the engine's lines; true when the engine failed.
Task<bool> check_engine(const Engine& engine, PermissionPolicy policy, const ProcessSettings& settings) {
  auto checks = run_engine_checks(engine, policy, settings);
  Status checked = co_await std::move(checks);
  if (checked.ok()) co_return false;
  out("\u2717 engine " + engine.id + ": " + checked.error().one_line());
  co_return true;
}

}  // namespace

Task<Status> check_command(CheckCmd cmd, const ProcessSettings& settings) {
  const auto& c = cmd.connection_args;
  auto sign_in = connect(c.supabase_url, c.publishable_key, c.email, c.password);
  auto client = co_await std::move(sign_in);
  if (!client) co_return std::move(client).error();
  out("\u2713 signed in as worker " + c.email + " (" + (*client)->user_id + ")");

  KV_CO_TRY(auto engines, build_engines(cmd.engine_args.engines, settings.environment));
  int failures = 0;
  for (const auto& engine : engines) {
    auto engine_check = check_engine(engine, cmd.engine_args.permission_policy, settings);
    if (co_await std::move(engine_check)) ++failures;
  }

  KV_CO_TRY(auto tools, host_tools_from_args(cmd.tool_args, settings.host, settings.environment));

  auto names = collect_mcp_server_names(tools.mcp_servers);
  if (!names.empty()) out("\u2713 MCP servers for agents: " + join(names, ", "));
  else out("\u00b7 no MCP servers configured (set KORVANE_MCP_CONFIG)");

  const std::string& rpc_url = cmd.tool_args.freecad_rpc_url;
  auto ping = freecad_ping(tools.freecad);
  if (co_await std::move(ping)) {
    out("\u2713 FreeCAD RPC is reachable at " + rpc_url);
  } else if (tools.freecad.launch) {
    out("\u2713 FreeCAD is not running; it will be started for CAD jobs (" + launch_path_text(*tools.freecad.launch) +
        ")");
  } else {
    out("\u00b7 FreeCAD RPC is not reachable at " + rpc_url +
        " and FreeCAD was not found to start (install it, or set KORVANE_FREECAD_LAUNCH)");
  }

  auto ready_call = ready_builtin_agents(tools);
  auto ready = co_await std::move(ready_call);
  if (!ready.empty()) out("\u2713 built-in agents ready: " + join(ready, ", "));
  else out("\u00b7 no built-in agents can run on this host right now");

  if (failures > 0) co_return Error(std::to_string(failures) + " engine(s) failed the check");
  co_return Status{};
}

}  // namespace korvane

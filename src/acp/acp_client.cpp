/*
 * Takes an agent from handshake to prompt over one ACP connection. acp_initialize runs first,
 * because it leaves the login methods in the connection's shared core, where acp_new_session looks
 * when the agent demands a login. The session that comes back carries the options and modes from
 * which choose_effort and choose_asking_mode pick a value, and the setters send such a value to
 * the agent. Start-up requests carry time limits; setting changes and prompts get none here.
 * Failures travel back as errors in the results.
 */
#include "acp/acp_client.hpp"

#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "util/log.hpp"
#include "util/log_targets.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

constexpr const char* kThoughtLevelCategory = "thought_level";
constexpr const char* kModeCategory = "mode";
// In order of preference: with both offered and neither current, "default" is chosen.
constexpr const char* kAskingModes[] = {"default", "workspace-write"};

// The position on the scale, from 0 for "low" to 4 for "max", so that levels can be compared by
// distance. Other texts, including other spellings, have no level.
std::optional<int> effort_level(const std::string& text) {
  static const char* const kLevels[] = {"low", "medium", "high", "xhigh", "max"};
  for (int i = 0; i < 5; ++i)
    if (text == kLevels[i]) return i;
  return std::nullopt;
}

// Keeps the agent's order, which is the order in which logins are tried; entries that yield no id
// are skipped.
std::vector<std::string> auth_method_ids(const Json& methods) {
  std::vector<std::string> ids;
  for (const auto& entry : methods)
    if (auto id = json_string(entry, "id")) ids.push_back(*id);
  return ids;
}

// Message params are built outside coroutines: g++ 12 rejects some brace
// initializer lists inside coroutine bodies.
Json session_new_params(const std::string& cwd, std::vector<Json> mcp_servers) {
  return Json{{"cwd", cwd}, {"mcpServers", Json(std::move(mcp_servers))}};
}
Json authenticate_params(const std::string& method_id) { return Json{{"methodId", method_id}}; }
Json set_config_params(const std::string& session_id, const std::string& config_id, const std::string& value) {
  return Json{{"configId", config_id}, {"sessionId", session_id}, {"value", value}};
}
Json set_mode_params(const std::string& session_id, const std::string& mode_id) {
  return Json{{"modeId", mode_id}, {"sessionId", session_id}};
}
Json prompt_params(const std::string& session_id, const std::string& text) {
  return Json{{"prompt", Json::array({Json{{"text", text}, {"type", "text"}}})}, {"sessionId", session_id}};
}

// The request, abandoned when the agent has not answered within `limit`
// (a late reply is then discarded by the connection).
Task<Result<RpcResult>> result_within(std::shared_ptr<ConnectionCore> core, std::string method, Json params,
                                      std::chrono::steady_clock::duration limit) {
  // The method name is copied, not moved, since the error text below still needs it.
  auto answered = co_await with_deadline(acp_request_result(core, method, std::move(params)), limit);
  // An empty result means the limit ran out. An error the agent sent in time counts as an answer
  // and is passed on unchanged.
  if (answered) co_return std::move(*answered);
  co_return Error("no answer within " + limit_text(limit)).context("ACP " + method);
}

Task<Result<Json>> request_within(std::shared_ptr<ConnectionCore> core, std::string method, Json params,
                                  std::chrono::steady_clock::duration limit) {
  KV_CO_TRY(RpcResult result, co_await result_within(std::move(core), std::move(method), std::move(params), limit));
  co_return std::move(result.value);
}

}  // namespace

StartLimits scale_limits(StartLimits limits, const LimitScale& scale) {
  return StartLimits{scale.scaled(limits.initialize), scale.scaled(limits.authenticate),
                     scale.scaled(limits.session_new)};
}

StartLimits agent_start_limits(const LimitScale& scale) { return scale_limits(StartLimits{}, scale); }

// Whole seconds print as seconds, the rest as milliseconds: 2000 ms gives "2s" and 1500 ms gives
// "1500ms". Fractions of a millisecond are dropped.
std::string limit_text(std::chrono::steady_clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// Tells the agent that it may ask this side to read and write text files, but not to run
// terminals.
Json initialize_params() {
  return Json{
      {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}},
      {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
      {"protocolVersion", kAcpProtocolVersion},
  };
}

Task<Result<Json>> acp_initialize(AcpConnection& conn, StartLimits limits) {
  // The coroutine holds its own share of the core, so it does not touch the connection object
  // again after its first wait.
  auto core = conn.core;
  KV_CO_TRY(RpcResult result, co_await result_within(core, "initialize", initialize_params(), limits.initialize));
  // The agent's version as it wrote it, so that a refusal names the number
  // the agent sent, however large; what is no integer of zero or more
  // counts as 0.
  const std::string version = whole_number_member(result, "protocolVersion").value_or("0");
  if (version != std::to_string(kAcpProtocolVersion))
    co_return Error("agent speaks ACP protocol version " + version + ", worker supports " +
                    std::to_string(kAcpProtocolVersion));
  // Moved out only after the version has been read from the result; the pointer below then refers
  // into this reply.
  Json reply = std::move(result.value);
  const Json* methods = json_get(reply, "authMethods");
  // Replaces any earlier list. Without an array the list is empty, and a later demand for login
  // fails without an attempt.
  core->auth_methods = methods && methods->is_array() ? auth_method_ids(*methods) : std::vector<std::string>{};
  co_return reply;
}

// Opens the session, and if the agent answers that it needs a login, tries the stored methods and
// asks once more. Each request has its own limit, so the whole call can take longer than any one
// of them.
Task<Result<AcpSession>> acp_new_session(AcpConnection& conn, std::filesystem::path cwd, std::vector<Json> mcp_servers,
                                         StartLimits limits) {
  auto core = conn.core;
  std::string cwd_text = cwd.string();
  // A path may hold any bytes, but a JSON string must be valid Unicode, so such a directory is
  // refused before anything is sent.
  if (!is_valid_utf8(cwd_text)) co_return Error("working directory " + utf8_lossy(cwd_text) + " is not valid Unicode");
  Json params = session_new_params(cwd_text, std::move(mcp_servers));
  // The params are copied into the request because the retry after a login sends them again.
  auto reply = co_await request_within(core, "session/new", params, limits.session_new);
  if (!reply.ok()) {
    if (!needs_authentication(reply.error())) co_return std::move(reply).error();
    // A copy, because the loop waits between entries and the list belongs to the shared core.
    const std::vector<std::string> methods = core->auth_methods;
    bool authenticated = false;
    for (const auto& id : methods) {
      auto auth = co_await request_within(core, "authenticate", authenticate_params(id), limits.authenticate);
      if (auth.ok()) {
        authenticated = true;
        break;
      }
      log::warn(kAcpTarget, "authenticate via " + id + " failed: " + auth.error().one_line());
    }
    // The caller gets the first session/new error with context; the errors of the single methods
    // appear only in the log.
    if (!authenticated) co_return std::move(reply).error().context(kNotLoggedInContext);
    // One retry only: a second demand for login is returned as an error.
    reply = co_await request_within(core, "session/new", params, limits.session_new);
    if (!reply.ok()) co_return std::move(reply).error();
  }
  auto session_id = json_string(*reply, "sessionId");
  if (!session_id) co_return Error("session/new returned no sessionId");
  AcpSession session{*session_id, {}, nullptr};
  // Options and modes are optional. When absent they stay empty, and the choosers below find
  // nothing to pick.
  if (const Json* options = json_get(*reply, "configOptions"); options && options->is_array())
    session.config_options.assign(options->begin(), options->end());
  if (const Json* modes = json_get(*reply, "modes"); modes && modes->is_object()) session.modes = *modes;
  co_return session;
}

// Finds the offered value nearest to the wanted effort, or nothing when the session has no usable
// option. Only the first option of the category is considered.
std::optional<EffortChoice> choose_effort(const AcpSession& session, const std::string& wanted) {
  const Json* option = nullptr;
  for (const auto& entry : session.config_options) {
    if (json_string(entry, "category") == kThoughtLevelCategory) {
      option = &entry;
      break;
    }
  }
  if (!option) return std::nullopt;
  auto config_id = json_string(*option, "id");
  const Json* values = json_get(*option, "options");
  if (!config_id || !values || !values->is_array()) return std::nullopt;

  std::vector<std::string> offered;
  for (const auto& entry : *values)
    if (auto v = json_string(entry, "value")) offered.push_back(*v);
  // An exact match wins first, so a value outside the known scale can still be chosen if the agent
  // offers it.
  for (const auto& v : offered)
    if (v == wanted) return EffortChoice{*config_id, wanted};

  auto wanted_level = effort_level(wanted);
  if (!wanted_level) return std::nullopt;
  // Points into the offered list, which must not change until the choice is returned.
  const std::string* best = nullptr;
  std::tuple<int, bool> best_key;
  for (const auto& v : offered) {
    auto level = effort_level(v);
    if (!level) continue;
    // Smaller distance wins, and on a tie false sorts before true, so the lower level wins. For
    // "high" (2) with "medium" (1) and "xhigh" (3) offered, the keys are (1, false) and (1, true),
    // which picks "medium".
    std::tuple<int, bool> key{std::abs(*level - *wanted_level), *level > *wanted_level};
    if (!best || key < best_key) {
      best = &v;
      best_key = key;
    }
  }
  if (!best) return std::nullopt;
  return EffortChoice{*config_id, *best};
}

namespace {

// The ids an option list offers: a select's options are values, or groups
// of values one level down.
void collect_values(const Json& options, const char* key, std::vector<std::string>& out) {
  if (!options.is_array()) return;
  for (const auto& entry : options) {
    // An entry with its own value is taken as a value; only one without is searched as a group.
    if (auto v = json_string(entry, key)) {
      out.push_back(*v);
    } else if (const Json* group = json_get(entry, "options")) {
      collect_values(*group, key, out);
    }
  }
}

AskingMode asking_mode_among(const std::vector<std::string>& offered, const std::optional<std::string>& current,
                             std::string config_id) {
  // All current-mode checks come before any choice, so a session already in "workspace-write"
  // stays there even if "default" is offered.
  for (const char* wanted : kAskingModes) {
    if (current == wanted) return AskingMode{AskingMode::Kind::Already, {}, {}};
  }
  for (const char* wanted : kAskingModes) {
    for (const auto& v : offered)
      if (v == wanted) return AskingMode{AskingMode::Kind::Set, std::move(config_id), v};
  }
  return AskingMode{};
}

}  // namespace

// Configuration options come before the older-style modes object. The first usable mode option
// decides alone: if it offers no asking mode, the modes are not consulted.
AskingMode choose_asking_mode(const AcpSession& session) {
  for (const auto& entry : session.config_options) {
    if (json_string(entry, "category") != kModeCategory) continue;
    auto config_id = json_string(entry, "id");
    const Json* options = json_get(entry, "options");
    // An empty id is skipped because acp_set_asking_mode reads it as the sign to use
    // session/set_mode.
    if (!config_id || config_id->empty() || !options) continue;
    std::vector<std::string> offered;
    collect_values(*options, "value", offered);
    return asking_mode_among(offered, json_string(entry, "currentValue"), *config_id);
  }
  if (!session.modes.is_object()) return AskingMode{};
  std::vector<std::string> offered;
  if (const Json* available = json_get(session.modes, "availableModes")) collect_values(*available, "id", offered);
  // The empty config id marks a choice made from the modes object.
  return asking_mode_among(offered, json_string(session.modes, "currentModeId"), "");
}

std::string no_asking_mode_text(const std::string& engine_id) {
  return "engine " + engine_id +
         " offers no session mode that asks before a tool runs; the permission policy \"reject\" cannot hold there";
}

// Sends a request only for a mode that has to be set; the other kinds succeed at once.
Task<Status> acp_set_asking_mode(AcpConnection& conn, std::string session_id, AskingMode mode) {
  if (mode.kind != AskingMode::Kind::Set) co_return Status{};
  if (!mode.config_id.empty()) co_return co_await acp_set_config_option(conn, std::move(session_id),
                                                                        std::move(mode.config_id), std::move(mode.value));
  auto reply = co_await acp_request(conn.core, "session/set_mode", set_mode_params(session_id, mode.value));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return Status{};
}

// Acts only for the reject policy. A session that offers no asking mode gets a warning in the log
// and still a success status, while a refused change is an error.
Task<Status> keep_permission_policy(AcpConnection& conn, const AcpSession& session, PermissionPolicy policy,
                                    std::string engine_id) {
  if (policy != PermissionPolicy::Reject) co_return Status{};
  AskingMode mode = choose_asking_mode(session);
  if (mode.kind == AskingMode::Kind::Unoffered) {
    log::warn(kAcpTarget, no_asking_mode_text(engine_id));
    co_return Status{};
  }
  if (mode.kind == AskingMode::Kind::Already) co_return Status{};
  // Copied before the mode is moved away, since both messages below name it.
  const std::string value = mode.value;
  Status set = co_await acp_set_asking_mode(conn, session.session_id, std::move(mode));
  if (!set.ok()) co_return std::move(set).error().context("set the session mode " + value + " for the reject policy");
  log::info(kAcpTarget, "session mode set to " + value + " for the reject policy", {{"engine", engine_id}});
  co_return Status{};
}

Task<Status> acp_set_config_option(AcpConnection& conn, std::string session_id, std::string config_id,
                                   std::string value) {
  auto reply =
      co_await acp_request(conn.core, "session/set_config_option", set_config_params(session_id, config_id, value));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return Status{};
}

namespace {
Task<Result<std::string>> prompt_request(std::shared_ptr<ConnectionCore> core, std::string session_id,
                                         std::string text) {
  KV_CO_TRY(RpcResult reply,
            co_await acp_request_result(core, kPromptMethod, prompt_params(session_id, text)));
  co_return prompt_stop_reason(reply);
}
}  // namespace

std::string prompt_stop_reason(const RpcResult& reply) {
  // A reply without a stop reason counts as the default one, not as an error.
  return json_string(reply.value, "stopReason").value_or(kDefaultStopReason);
}

Task<Result<std::string>> acp_prompt(AcpConnection& conn, std::string session_id, std::string text) {
  // A plain function, not a coroutine: the core is taken at the call, so the returned task does
  // not refer to the connection object.
  return prompt_request(conn.core, std::move(session_id), std::move(text));
}

// Returns without waiting for the answer, unlike acp_prompt.
SentRequest send_prompt(AcpConnection& conn, const std::string& session_id, const std::string& text) {
  return send_request(*conn.core, kPromptMethod, prompt_params(session_id, text));
}

JoinHandle start_prompt(Executor ex, AcpConnection& conn, std::string session_id, std::string text,
                        std::function<void(Result<std::string>)> done) {
  // The lambda captures nothing and takes everything as parameters, which are kept in the
  // coroutine's frame. Captures would live in the lambda object, which is gone once this function
  // returns.
  auto task = [](std::shared_ptr<ConnectionCore> core, std::string session_id, std::string text,
                 std::function<void(Result<std::string>)> done) -> Task<void> {
    Result<std::string> stop_reason = co_await prompt_request(std::move(core), std::move(session_id), std::move(text));
    // Errors reach the callback too, in the same result as a stop reason.
    done(std::move(stop_reason));
  };
  return spawn_task(ex, task(conn.core, std::move(session_id), std::move(text), std::move(done)));
}

void send_session_cancel(AcpConnection& conn, const std::string& session_id) {
  // A notification has no reply of its own; under ACP the pending prompt request still gets its
  // answer.
  conn.core->send(make_notification("session/cancel", Json{{"sessionId", session_id}}));
}

}  // namespace korvane

#include "acp/agent_requests.hpp"

#include <variant>

#include "acp/rpc.hpp"
#include "platform/regular_file.hpp"
#include "platform/workspace_paths.hpp"
#include "util/blocking_fs.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

constexpr const char* kReadMethod = "fs/read_text_file";
constexpr const char* kWriteMethod = "fs/write_text_file";
constexpr const char* kPermissionMethod = "session/request_permission";
constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";
constexpr const char* kDefaultToolTitle = "tool call";

struct RequestError {
  std::int64_t code;
  std::string message;
};
template <class T>
using Answer = std::variant<T, RequestError>;

// Text of a failed file operation: "{path}: {system text}".
std::string io_failure(const std::filesystem::path& p, const std::string& what) { return path_text(p) + ": " + what; }

Answer<std::filesystem::path> resolve_request_path(const AgentRequestContext& ctx, const Json& params) {
  auto path = json_string(params, "path");
  if (!path) return RequestError{kInvalidParamsCode, "missing path"};
  auto resolved = resolve_workspace_path(ctx.workspace_root, *path);
  if (!resolved.ok()) return RequestError{kInvalidParamsCode, resolved.error().message()};
  return std::move(*resolved);
}

// The content of a read: the whole text, or the window that `line` and
// `limit` ask for.
std::string window_of(const Json& params, std::string text) {
  auto line = json_uint(params, "line");
  auto limit = json_uint(params, "limit");
  if (!line && !limit) return text;
  return select_lines(text, line && *line > 0 ? *line - 1 : 0, limit);
}

// Runs file work on the blocking pool; a pool task that fails on its own is
// answered like a failed step, with the path where the step names one.
template <class F>
Task<std::optional<RequestError>> blocking_step(F f, std::optional<std::filesystem::path> path) {
  try {
    co_return co_await run_blocking(std::move(f));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return RequestError{kInternalErrorCode, path ? io_failure(*path, kBackgroundTaskFailed) : kBackgroundTaskFailed};
}

// g++ 12 mishandles lambda temporaries and init-statements around co_await,
// so the coroutines below name their work before awaiting it.

// The entry the request names, taken again just before it is opened, and
// opened by its canonical path without following a final link: whatever is
// swapped in between cannot lead the worker out of the workspace.
Answer<std::filesystem::path> pin_target(const std::filesystem::path& root, const std::filesystem::path& resolved,
                                         const std::string& requested) {
  auto target = workspace_target(root, resolved, requested);
  if (!target.ok()) return RequestError{kInvalidParamsCode, target.error().message()};
  return std::move(*target);
}

Task<Answer<Json>> read_text_file(const AgentRequestContext& ctx, const Json& params) {
  Answer<std::filesystem::path> resolved = resolve_request_path(ctx, params);
  if (std::holds_alternative<RequestError>(resolved)) co_return std::get<RequestError>(resolved);
  const std::filesystem::path path = std::get<std::filesystem::path>(resolved);
  auto text = std::make_shared<std::string>();
  auto read = [root = ctx.workspace_root, requested = *json_string(params, "path"), path,
               text]() -> std::optional<RequestError> {
    Answer<std::filesystem::path> target = pin_target(root, path, requested);
    if (auto* e = std::get_if<RequestError>(&target)) return *e;
    // A directory, FIFO, socket or device is refused here, before any read
    // could wait on it.
    auto file = open_regular_for_reading(std::get<std::filesystem::path>(target), FinalLink::Refuse);
    if (!file.ok()) return RequestError{kInternalErrorCode, io_failure(path, file.error().message())};
    auto content = read_rest(*file);
    if (!content.ok()) return RequestError{kInternalErrorCode, io_failure(path, content.error().message())};
    if (!is_valid_utf8(*content)) return RequestError{kInternalErrorCode, io_failure(path, kNotUtf8Text)};
    *text = std::move(*content);
    return std::nullopt;
  };
  std::optional<RequestError> failure = co_await blocking_step(std::move(read), path);
  if (failure) co_return *failure;
  co_return Json{{"content", window_of(params, std::move(*text))}};
}

Task<Answer<Json>> write_text_file(const AgentRequestContext& ctx, const Json& params) {
  Answer<std::filesystem::path> resolved = resolve_request_path(ctx, params);
  if (std::holds_alternative<RequestError>(resolved)) co_return std::get<RequestError>(resolved);
  const std::filesystem::path path = std::get<std::filesystem::path>(resolved);
  auto content = std::make_shared<std::string>(json_string(params, "content").value_or(""));
  // The parent's failure is reported without the path, the write's with it.
  auto make_parents = [path]() -> std::optional<RequestError> {
    if (!path.has_parent_path()) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return RequestError{kInternalErrorCode, ec.message()};
    return std::nullopt;
  };
  std::optional<RequestError> parent_failure = co_await blocking_step(std::move(make_parents), std::nullopt);
  if (parent_failure) co_return *parent_failure;
  auto write = [root = ctx.workspace_root, requested = *json_string(params, "path"), path,
                content]() -> std::optional<RequestError> {
    Answer<std::filesystem::path> target = pin_target(root, path, requested);
    if (auto* e = std::get_if<RequestError>(&target)) return *e;
    auto fd = open_regular_for_writing(std::get<std::filesystem::path>(target));
    if (!fd.ok()) return RequestError{kInternalErrorCode, io_failure(path, fd.error().message())};
    Status written = write_all(*fd, *content);
    if (!written.ok()) return RequestError{kInternalErrorCode, io_failure(path, written.error().message())};
    return std::nullopt;
  };
  std::optional<RequestError> failure = co_await blocking_step(std::move(write), path);
  if (failure) co_return *failure;
  co_return Json();
}

Json reply_for(const Json& id, Answer<Json> answer) {
  if (auto* e = std::get_if<RequestError>(&answer)) return make_error_reply(id, e->code, e->message);
  return make_result_reply(id, std::move(std::get<Json>(answer)));
}

}  // namespace

std::string select_lines(const std::string& text, std::uint64_t skip, std::optional<std::uint64_t> limit) {
  std::string out;
  std::uint64_t index = 0, kept = 0;
  size_t start = 0;
  while (start < text.size()) {
    if (limit && kept >= *limit) break;
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t stop = (nl != std::string::npos && end > start && text[end - 1] == '\r') ? end - 1 : end;
    if (index >= skip) {
      if (kept > 0) out += '\n';
      out.append(text, start, stop - start);
      ++kept;
    }
    ++index;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

PermissionDecision decide_permission(const Json& params, PermissionPolicy policy) {
  static const char* const kAllowKinds[] = {"allow_always", "allow_once"};
  static const char* const kRejectKinds[] = {"reject_once", "reject_always"};
  const auto& kinds = policy == PermissionPolicy::Allow ? kAllowKinds : kRejectKinds;

  const Json* options = json_get(params, "options");
  const Json* chosen = nullptr;
  if (options && options->is_array()) {
    for (const char* kind : kinds) {
      for (const auto& option : *options) {
        if (json_string(option, "kind") == kind) {
          chosen = &option;
          break;
        }
      }
      if (chosen) break;
    }
  }
  std::string title = kDefaultToolTitle;
  if (const Json* tool_call = json_get(params, "toolCall")) title = json_string(*tool_call, "title").value_or(title);

  if (!chosen) return {{title, "cancelled"}, Json{{"outcome", {{"outcome", "cancelled"}}}}};
  const Json* option_id = json_get(*chosen, "optionId");
  Json outcome = Json::object();
  outcome["optionId"] = option_id ? *option_id : Json();
  outcome["outcome"] = "selected";
  return {{title, *json_string(*chosen, "kind")}, Json{{"outcome", std::move(outcome)}}};
}

Task<Json> answer_agent_request(std::string method, Json params, Json id, std::shared_ptr<AgentRequestContext> ctx) {
  if (!params.is_object()) params = Json::object();
  Answer<Json> answer = RequestError{kMethodNotFoundCode, "method not supported by korvane-worker: " + method};
  if (method == kReadMethod) {
    answer = co_await read_text_file(*ctx, params);
  } else if (method == kWriteMethod) {
    answer = co_await write_text_file(*ctx, params);
  } else if (method == kPermissionMethod) {
    auto decision = decide_permission(params, ctx->policy);
    ctx->notices.send(AgentNotice{std::move(decision.notice)});
    answer = std::move(decision.result);
  }
  co_return reply_for(id, std::move(answer));
}

Task<void> handle_agent_request(std::string method, Json params, std::string id,
                                std::shared_ptr<AgentRequestContext> ctx, Sender<std::string> outgoing) {
  Json reply = co_await answer_agent_request(std::move(method), std::move(params), Json(), std::move(ctx));
  outgoing.send(reply_text(reply, id));
}

}  // namespace korvane

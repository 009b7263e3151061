#include "acp/agent_requests.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>
#include <vector>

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
// A read takes the file at most this much at a time, and at least the
// smaller size; the reader holds one piece.
constexpr size_t kReadPieceSize = size_t{256} << 10;
constexpr size_t kSmallPieceSize = size_t{4} << 10;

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

// The lines a read asks for; none for the whole text.
std::optional<LineWindow> window_of(const Json& params) {
  auto line = json_uint(params, "line");
  auto limit = json_uint(params, "limit");
  if (!line && !limit) return std::nullopt;
  return LineWindow{line && *line > 0 ? *line - 1 : 0, limit};
}

std::string too_large_text(std::uint64_t file_size, std::uint64_t limit) {
  return "the reply would pass the limit of " + std::to_string(limit) + " bytes (the file holds " +
         std::to_string(file_size) + " bytes); read fewer lines with line and limit";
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

// The content a read gives. `empty_reply`: the size of its reply's text with
// an empty content, from which the reply's size is counted.
Task<Answer<std::string>> read_text_file(const AgentRequestContext& ctx, const Json& params,
                                         std::uint64_t empty_reply) {
  Answer<std::filesystem::path> resolved = resolve_request_path(ctx, params);
  if (std::holds_alternative<RequestError>(resolved)) co_return std::get<RequestError>(resolved);
  const std::filesystem::path path = std::get<std::filesystem::path>(resolved);
  auto text = std::make_shared<std::string>();
  auto read = [root = ctx.workspace_root, requested = *json_string(params, "path"), path, text,
               window = window_of(params), empty_reply, limit = ctx.read_reply_limit]() -> std::optional<RequestError> {
    Answer<std::filesystem::path> target = pin_target(root, path, requested);
    if (auto* e = std::get_if<RequestError>(&target)) return *e;
    // A directory, FIFO, socket or device is refused here, before any read
    // could wait on it.
    auto file = open_regular_for_reading(std::get<std::filesystem::path>(target), FinalLink::Refuse);
    if (!file.ok()) return RequestError{kInternalErrorCode, io_failure(path, file.error().message())};
    TextRead content(window, empty_reply, limit, file->size);
    // A piece holds the file and its end where that fits: an agent may ask
    // for thousands of small files, and a piece of the largest size made
    // and cleared for each would cost more than the read itself.
    const auto piece = std::clamp<std::uint64_t>(file->size + 1, kSmallPieceSize, kReadPieceSize);
    std::vector<char> buffer(static_cast<size_t>(piece));
    Status status = read_pieces(*file, buffer, [&](std::string_view piece) { return content.feed(piece); });
    if (!status.ok()) return RequestError{kInternalErrorCode, io_failure(path, status.error().message())};
    switch (content.finish()) {
      case TextRead::Outcome::NotUtf8:
        return RequestError{kInternalErrorCode, io_failure(path, kNotUtf8Text)};
      case TextRead::Outcome::TooLarge:
        return RequestError{kInternalErrorCode, io_failure(path, too_large_text(file->size, limit))};
      case TextRead::Outcome::Content:
        break;
    }
    *text = std::move(content.content());
    return std::nullopt;
  };
  std::optional<RequestError> failure = co_await blocking_step(std::move(read), path);
  if (failure) co_return *failure;
  co_return std::move(*text);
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
    // A write that cannot complete (no room, say) leaves the earlier file
    // whole: the agent is told, and the file it had stays as it was.
    Status written = replace_regular_file(std::get<std::filesystem::path>(target), *content);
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

namespace {

// What a byte adds to the reply beyond itself once the JSON text escapes
// it: a control character takes six bytes, or two for the five that have a
// short escape, as do the quotation mark and the backslash. Other bytes,
// valid UTF-8 beyond ASCII included, are written as they are.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;
  for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) extra[c] = 1;
  return extra;
}();

std::uint64_t json_text_size(std::string_view bytes) {
  std::uint64_t size = bytes.size();
  for (unsigned char c : bytes) size += kEscapeExtra[c];
  return size;
}

// The bytes of a UTF-8 sequence by its first byte; 1 for any other byte.
size_t sequence_length(unsigned char first) {
  return first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
}

}  // namespace

TextRead::TextRead(std::optional<LineWindow> window, std::uint64_t reply_size, std::uint64_t reply_limit,
                   std::uint64_t expected_size)
    : window_(window), reply_size_(reply_size), reply_limit_(reply_limit) {
  // A whole text is kept up to the limit at most, and each byte takes at
  // least one byte of the reply.
  if (!window_ && reply_size_ < reply_limit_)
    content_.reserve(static_cast<size_t>(std::min(expected_size, reply_limit_ - reply_size_)));
  if (window_ && window_->limit == 0) verdict_ = reply_size_ > reply_limit_ ? Outcome::TooLarge : Outcome::Content;
}

bool TextRead::feed(std::string_view bytes) {
  if (verdict_) return false;
  size_t used = bytes.size();
  if (window_) {
    used = take_lines(bytes);
  } else {
    keep(bytes);
  }
  // A complete window ends at a line feed, where no sequence may be open.
  if (!utf8_feed(bytes.substr(0, used)) || (verdict_ && !utf8_tail_.empty())) {
    verdict_ = Outcome::NotUtf8;
  } else if (reply_size_ > reply_limit_) {
    verdict_ = Outcome::TooLarge;
  }
  return !verdict_;
}

TextRead::Outcome TextRead::finish() {
  if (!verdict_) {
    if (held_cr_) keep("\r");
    held_cr_ = false;
    verdict_ = !utf8_tail_.empty() ? Outcome::NotUtf8
               : reply_size_ > reply_limit_ ? Outcome::TooLarge
                                            : Outcome::Content;
  }
  return *verdict_;
}

// Content past the limit is counted but not kept: the read fails anyway.
void TextRead::keep(std::string_view bytes) {
  reply_size_ += json_text_size(bytes);
  if (reply_size_ <= reply_limit_) content_.append(bytes);
}

// The lines in `bytes`: skipped, or kept with "\n" between them; returns
// how many bytes the window used, fewer than all once it is complete.
size_t TextRead::take_lines(std::string_view bytes) {
  const LineWindow& window = *window_;
  size_t at = 0;
  while (at < bytes.size()) {
    const void* hit = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - bytes.data()) : bytes.size();
    const bool keeping = lines_ended_ >= window.skip;
    if (keeping) {
      std::string_view part = bytes.substr(at, end - at);
      if (!in_line_ && kept_ > 0) keep("\n");
      // A "\r" that ended the last piece belongs to the line unless this
      // piece goes on with its "\n".
      if (held_cr_ && !part.empty()) keep("\r");
      held_cr_ = false;
      if (!part.empty() && part.back() == '\r') {
        part.remove_suffix(1);
        held_cr_ = !hit;
      }
      keep(part);
    }
    in_line_ = true;
    if (!hit) return bytes.size();
    in_line_ = false;
    ++lines_ended_;
    at = end + 1;
    if (keeping) ++kept_;
    if (window.limit && kept_ >= *window.limit) {
      verdict_ = Outcome::Content;
      break;
    }
  }
  return at;
}

// Checks the bytes as the continuation of those before them. A piece may
// end inside a sequence: its start is kept back and checked with the bytes
// that complete it, so the verdict is the whole text's.
bool TextRead::utf8_feed(std::string_view bytes) {
  if (!utf8_tail_.empty()) {
    const size_t want = sequence_length(static_cast<unsigned char>(utf8_tail_[0]));
    const size_t take = std::min(want - utf8_tail_.size(), bytes.size());
    utf8_tail_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (utf8_tail_.size() < want) return true;
    if (!is_valid_utf8(utf8_tail_)) return false;
    utf8_tail_.clear();
  }
  // In valid UTF-8 the last byte that is no continuation byte starts a
  // sequence: cut before it when the piece holds only part of it.
  size_t cut = bytes.size();
  for (size_t back = 1; back <= std::min<size_t>(3, bytes.size()); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    if (sequence_length(b) > back) cut = bytes.size() - back;
    break;
  }
  if (!is_valid_utf8(bytes.substr(0, cut))) return false;
  utf8_tail_.assign(bytes.substr(cut));
  return true;
}

std::string select_lines(const std::string& text, std::uint64_t skip, std::optional<std::uint64_t> limit) {
  TextRead read(LineWindow{skip, limit}, 0, UINT64_MAX);
  read.feed(text);
  read.finish();
  return std::move(read.content());
}

// An answer grants or refuses the one call it was asked for: an "always"
// answer would let the agent write a standing rule (Codex keeps one for every
// later job, whatever the policy then is) or is refused outright in a folder
// the agent does not trust (Gemini CLI). So the "always" kinds are taken only
// when the agent offers nothing narrower.
PermissionDecision decide_permission(const Json& params, PermissionPolicy policy) {
  static const char* const kAllowKinds[] = {"allow_once", "allow_always"};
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
  std::optional<std::string> call_id;
  if (const Json* tool_call = json_get(params, "toolCall")) {
    title = json_string(*tool_call, "title").value_or(title);
    call_id = json_string(*tool_call, "toolCallId");
  }

  // Under `reject` nothing is let through, whatever the agent offered.
  const bool refused = policy == PermissionPolicy::Reject;
  if (!chosen)
    return {{title, "cancelled", std::move(call_id), refused}, Json{{"outcome", {{"outcome", "cancelled"}}}}};
  const Json* option_id = json_get(*chosen, "optionId");
  Json outcome = Json::object();
  outcome["optionId"] = option_id ? *option_id : Json();
  outcome["outcome"] = "selected";
  return {{title, *json_string(*chosen, "kind"), std::move(call_id), refused}, Json{{"outcome", std::move(outcome)}}};
}

namespace {

// The reply to a request other than a read (a JSON-RPC success or error
// object, its id given as the request's when written); never fails.
Task<Json> answer_agent_request(std::string method, Json params, Json id, std::shared_ptr<AgentRequestContext> ctx) {
  if (!params.is_object()) params = Json::object();
  Answer<Json> answer = RequestError{kMethodNotFoundCode, "method not supported by korvane-worker: " + method};
  if (method == kWriteMethod) {
    answer = co_await write_text_file(*ctx, params);
  } else if (method == kPermissionMethod) {
    auto decision = decide_permission(params, ctx->policy);
    ctx->notices.send(AgentNotice{std::move(decision.notice)});
    answer = std::move(decision.result);
  }
  co_return reply_for(id, std::move(answer));
}

std::string read_reply_text(std::string_view id, const std::string& content) {
  // The text of the reply around an empty content ends with the content's
  // quotes and the two objects' ends.
  static constexpr std::string_view kEnd = "\"\"}}";
  const std::string around = reply_text(make_result_reply(Json(), Json{{"content", ""}}), id);
  std::string text;
  text.reserve(static_cast<size_t>(around.size() + json_text_size(content)));
  text.append(around, 0, around.size() - kEnd.size());
  append_json_string(text, content);
  text.append("}}");
  return text;
}

// A read's reply is written straight from its content into room of its
// exact size: the content and its text are all a read holds.
Task<void> answer_read(Json params, std::string id, std::shared_ptr<AgentRequestContext> ctx,
                       Sender<std::string> outgoing) {
  if (!params.is_object()) params = Json::object();
  AsyncMutex::Guard turn = co_await ctx->read_turn->lock();
  co_await outgoing.until_fewer_than(1);
  const std::uint64_t empty_reply = read_reply_text(id, "").size();
  Answer<std::string> content = co_await read_text_file(*ctx, params, empty_reply);
  if (auto* e = std::get_if<RequestError>(&content)) {
    outgoing.send(reply_text(make_error_reply(Json(), e->code, e->message), id));
    co_return;
  }
  outgoing.send(read_reply_text(id, std::get<std::string>(content)));
}

}  // namespace

Task<void> handle_agent_request(std::string method, Json params, std::string id,
                                std::shared_ptr<AgentRequestContext> ctx, Sender<std::string> outgoing) {
  if (method == kReadMethod) {
    co_await answer_read(std::move(params), std::move(id), std::move(ctx), std::move(outgoing));
    co_return;
  }
  Json reply = co_await answer_agent_request(std::move(method), std::move(params), Json(), std::move(ctx));
  outgoing.send(reply_text(reply, id));
}

}  // namespace korvane

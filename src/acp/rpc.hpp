// The pure half of the JSON-RPC 2.0 connection to an agent: building the
// worker's messages, splitting and classifying the agent's output lines,
// routing one message, and the table of requests that wait for a reply.
// Nothing here touches a process or a pipe.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/agent_notice.hpp"
#include "util/async/oneshot.hpp"
#include "util/error.hpp"
#include "util/json/json.hpp"

namespace korvane {

// JSON-RPC error codes the worker uses or recognises.
inline constexpr std::int64_t kAuthRequiredCode = -32000;
inline constexpr std::int64_t kMethodNotFoundCode = -32601;
inline constexpr std::int64_t kInvalidParamsCode = -32602;
inline constexpr std::int64_t kInternalErrorCode = -32603;

inline constexpr const char* kAgentExitedMessage = "agent process exited";

// What the requests still waiting are told once the agent's output has
// ended, from its exit status (128 + the signal for one killed by a signal,
// -1 when unknown): that it exited, or that it was killed, unless the
// worker ended it itself (`closed`).
std::string agent_exit_message(int exit_status, bool closed);

// An error reply of the agent; sits at the bottom of an error chain.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  // "agent error {code}: {message}"
  std::string display() const;
};

// The error value carrying `e` as its typed payload.
Error rpc_error(const RpcError& e);

// True when the chain holds an RpcError with the code that means the agent
// wants the user to log in first.
bool needs_authentication(const Error& error);

// A reply's result. A whole number past the 64-bit range is held in `value`
// only as the nearest float; a reply that has one keeps the result's text as
// the agent wrote it in `written` (empty otherwise), where its digits are.
struct RpcResult {
  Json value;
  std::string written;
  // How many notices the connection had queued in all when the reply's line
  // was read (see Sender::sent): those the agent wrote before the reply,
  // whenever they are taken, and none it wrote after it.
  std::uint64_t notices_before = 0;
};

// The member `name` of a result object when it is a whole number of zero or
// more, in digits as the agent wrote it, also past the 64-bit range; none
// for anything else.
std::optional<std::string> whole_number_member(const RpcResult& result, std::string_view name);

// What completes a waiting request: the reply's result, or its error.
using RpcReply = std::variant<RpcResult, RpcError>;

// ---- the worker's messages ----

Json make_request(std::int64_t id, const std::string& method, Json params);
Json make_notification(const std::string& method, Json params);
Json make_result_reply(const Json& id, Json result);
Json make_error_reply(const Json& id, std::int64_t code, const std::string& message);
// The text of a reply with its `id` member written as `id`, the JSON text of
// the request's id as the agent wrote it: an id is echoed byte for byte,
// also where a JSON value would change it (an integer past 64 bits, "1.0",
// "-0", escapes in a string). Members stay in ascending order of their keys.
std::string reply_text(const Json& reply, std::string_view id);

// ---- the agent's output ----

// The most a line of the agent's standard output may hold, not counting its
// line feed: a longer one is dropped as it arrives.
inline constexpr size_t kMaxAgentLineBytes = size_t{64} << 20;

// Cuts a byte stream into lines: a line ends at "\n", which is removed along
// with one "\r" before it; text after the last "\n" is a line at the end.
//
// A line of more than `max_line` bytes before its "\n" is never held whole:
// once it passes the bound its bytes are dropped as they come, up to its
// "\n" or the end of the stream. Dropped, it is handed on by its size alone;
// cut, it is handed on as its first `max_line` bytes.
class LineSplitter {
 public:
  enum class Overlong { Drop, Cut };
  explicit LineSplitter(size_t max_line = SIZE_MAX, Overlong overlong = Overlong::Drop)
      : max_line_(max_line), overlong_(overlong) {}

  // Appends bytes and hands every line they complete to on_line, in order, as
  // a view that is valid only during the call: lines wholly inside `bytes`
  // are not copied; any other is the splitter's own copy, freed after the
  // call. A dropped line goes to on_dropped with its size instead.
  template <class OnLine, class OnDropped>
  void feed(std::string_view bytes, OnLine&& on_line, OnDropped&& on_dropped);
  // The unterminated rest, if any, the same way (call once at the end of the
  // stream).
  template <class OnLine, class OnDropped>
  void finish(OnLine&& on_line, OnDropped&& on_dropped);

  // Appends bytes and returns the lines they complete (a dropped line is left
  // out).
  std::vector<std::string> feed(std::string_view bytes);
  // The unterminated rest, if any and not dropped (call once at the end).
  std::optional<std::string> finish();

 private:
  static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  // A long line gets room for the most it may hold at once: growing it by
  // doubling would hold one and a half times it while it moves.
  void append(std::string_view piece) {
    constexpr size_t kLongLine = size_t{1} << 20;
    const size_t size = partial_.size() + piece.size();
    if (size > partial_.capacity() && size > kLongLine && max_line_ != SIZE_MAX) partial_.reserve(max_line_);
    partial_.append(piece);
  }
  // Takes `piece`, the next bytes of the current line, where it would pass
  // the bound: from here on the line is dropped or cut.
  void overflow(std::string_view piece) {
    overlong_line_ = true;
    overlong_size_ = partial_.size() + piece.size();
    if (overlong_ == Overlong::Cut) {
      partial_.append(piece.substr(0, max_line_ - partial_.size()));
    } else {
      // Given back at once, not merely emptied.
      std::string().swap(partial_);
    }
  }
  // Hands on the line held (whole, cut or dropped) and starts the next; the
  // "\r" goes only from a whole line that ended at a "\n".
  template <class OnLine, class OnDropped>
  void end_line(OnLine& on_line, OnDropped& on_dropped, bool at_line_feed) {
    const bool whole = !overlong_line_;
    const bool dropped = !whole && overlong_ == Overlong::Drop;
    const size_t size = overlong_size_;
    overlong_line_ = false;
    overlong_size_ = 0;
    if (dropped) {
      on_dropped(size);
      return;
    }
    std::string line = std::move(partial_);
    partial_.clear();
    on_line(at_line_feed && whole ? without_cr(line) : std::string_view(line));
  }

  size_t max_line_;
  Overlong overlong_;
  std::string partial_;
  // Set once the current line has passed the bound, with its size so far.
  bool overlong_line_ = false;
  size_t overlong_size_ = 0;
};

template <class OnLine, class OnDropped>
void LineSplitter::feed(std::string_view bytes, OnLine&& on_line, OnDropped&& on_dropped) {
  for (;;) {
    const void* hit = bytes.empty() ? nullptr : std::memchr(bytes.data(), '\n', bytes.size());
    const size_t nl = hit ? static_cast<size_t>(static_cast<const char*>(hit) - bytes.data()) : bytes.size();
    const std::string_view piece = bytes.substr(0, nl);
    if (overlong_line_) {
      overlong_size_ += piece.size();
    } else if (piece.size() > max_line_ - partial_.size()) {
      overflow(piece);
    } else if (hit && partial_.empty()) {
      on_line(without_cr(piece));
      bytes.remove_prefix(nl + 1);
      continue;
    } else {
      append(piece);
    }
    if (!hit) return;
    end_line(on_line, on_dropped, true);
    bytes.remove_prefix(nl + 1);
  }
}

template <class OnLine, class OnDropped>
void LineSplitter::finish(OnLine&& on_line, OnDropped&& on_dropped) {
  if (partial_.empty() && !overlong_line_) return;
  end_line(on_line, on_dropped, false);
}

// What a line of the agent's standard output is, once trimmed: nothing, not
// JSON (it does not parse, or nests deeper than kJsonNestingLimit), a
// message, or OverBudget, JSON whose values would cost more than a reader
// may hold.
struct StdoutLine {
  enum class Kind { Empty, NotJson, Message, OverBudget };
};

// A message routed by its `method` and `id` members.
struct IncomingRequest {
  std::string method;
  std::string id;  // the id's JSON text as received (for a parsed message, as written), never null
  Json params;     // null when absent
};
struct IncomingResponse {
  std::int64_t id;
  RpcReply reply;
};
using RoutedMessage = std::variant<std::monostate, IncomingRequest, AgentNotice, IncomingResponse>;

// The members of a message that routing reads, in the order message_parts
// takes them.
extern const std::vector<std::string_view> kRoutedMembers;

// The members of a message that routing reads, as routing wants them.
struct MessageParts {
  std::optional<std::string> method;  // when a string
  std::optional<Json> id;             // when present and not null
  std::optional<Json> params;
  std::optional<Json> error;  // also when null
  std::optional<Json> result;
  // params, when the reader kept it as strings (the reader's, not copied).
  JsonStrings* strings = nullptr;
  bool inexact_whole_number = false;  // see JsonMembers
};
// From the members read, one place each in the order of kRoutedMembers
// (none for one absent), which move into the parts; `params` stands for the
// params when the reader kept them as strings.
MessageParts message_parts(std::optional<Json>* members, JsonStrings* params = nullptr);

// Routes a message by its parts, which move into the result. `text`, when
// given, is the message's text, from which a request's id is taken as
// written (else `written_id` is that id, taken before; else the id's text is
// written anew), and the result as written when it holds an inexact whole
// number.
RoutedMessage route_message_parts(MessageParts m, std::string_view text = {},
                                  std::optional<std::string_view> written_id = std::nullopt);

// The most the values of one message of the agent may cost to hold, by the
// count of parse_json_members.
inline constexpr size_t kMaxAgentMessageCost = kMaxAgentLineBytes;

// One line of the agent's output, classified and routed: trimmed, and
// repaired when it is not valid UTF-8 (each invalid sequence a U+FFFD), the
// message routed by route_message_parts (nothing for a line that is empty or
// not JSON), without building the members that routing never reads, and
// with a request's id as the agent wrote it.
//
// It holds no copy of a line that is not JSON, and it bounds what a line
// may cost: a line whose repaired form would pass kMaxAgentLineBytes is not
// JSON, and one whose values would cost more than kMaxAgentMessageCost is
// OverBudget.
//
// With `owned`, the line is the caller's own buffer, which it frees after
// the call: the pages of a long line are then given back as the reader
// passes them, so that the line and its values are not held whole at once.
// A line whose reading is in doubt is read whole, as without `owned`.
struct AgentLine {
  StdoutLine::Kind kind = StdoutLine::Kind::Empty;
  // NotJson: the trimmed line, not repaired, in the line given.
  std::string_view text;
  RoutedMessage routed;
  size_t cost = 0;  // Message: what its values cost to hold
  // OverBudget, for a request (a string `method` and an `id` not null): its
  // method and its id as written, so that it can be answered.
  std::optional<std::pair<std::string, std::string>> request;
};
AgentLine read_agent_line(std::string_view line, bool owned = false);

// Lines at least this long are read in pieces when owned; a shorter one
// held twice costs little beside the worker's own size.
inline constexpr size_t kLongAgentLine = size_t{8} << 20;

// The JSON text of the last member `name` of the object that `text` holds
// (leading white space and a byte-order mark aside), as written; none when
// there is no such member. `text` must be valid JSON.
std::optional<std::string_view> member_text(std::string_view text, std::string_view name);

// ---- requests in flight ----

// Request id -> the reply slot of the request that waits for it. Once closed
// (the agent's output has ended) every slot, present or registered later,
// completes with the closing error.
class PendingRequests {
 public:
  // Registers a request; a request registered after close() gets the
  // closing error at once. A slot already held under `id` is dropped.
  OneshotReceiver<RpcReply> insert(std::int64_t id);
  // Completes the slot of `id`; false when nothing waits for it.
  bool complete(std::int64_t id, RpcReply reply);
  // Fails every slot with `error` and every later insert too.
  void close(const RpcError& error);
  size_t size() const;

 private:
  std::map<std::int64_t, OneshotSender<RpcReply>> slots_;
  std::optional<RpcError> closed_;
};

}  // namespace korvane

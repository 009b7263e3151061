// Answers to the requests an agent sends the worker: text-file reads and
// writes confined to the agent's workspace, and permission requests decided
// at once by the configured policy (each decision also reported as a
// Permission notice). Every other method is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "acp/agent_notice.hpp"
#include "config/permission_policy.hpp"
#include "util/async/channel.hpp"
#include "util/async_mutex.hpp"
#include "util/json/json.hpp"

namespace korvane {

// The largest reply to a read, in bytes of its JSON text (the line feed
// after it not counted). A read whose reply would be larger is refused: the
// content and the text written from it grow with the file, and a NUL byte
// takes six bytes of text.
inline constexpr std::uint64_t kReadReplyLimit = std::uint64_t{64} << 20;

// What answering an agent's messages needs; built once per agent, shared by
// its output reader and its request tasks, never changed (the read turn
// apart).
struct AgentRequestContext {
  // The canonical directory the agent was started in (unchanged when it
  // cannot be made canonical).
  std::filesystem::path workspace_root;
  // The notice channel's only sender.
  Sender<AgentNotice> notices;
  PermissionPolicy policy = PermissionPolicy::Allow;
  std::uint64_t read_reply_limit = kReadReplyLimit;
  // Taken by each read for its whole course, so the agent's reads are
  // answered one at a time (see handle_agent_request).
  std::shared_ptr<AsyncMutex> read_turn = std::make_shared<AsyncMutex>();
};

// Answers one request and queues the reply's text (a JSON-RPC success or
// error object), with the id as the agent wrote it (`id` is its JSON text);
// a closed queue drops it. File work runs on the blocking pool; only regular
// files are read or written, anything else is answered as a failed read or
// write at once. A write replaces the file whole or not at all (see
// replace_regular_file). A read waits for its turn and then until the
// outgoing queue is empty: a reply may be large, and so the agent's reads
// hold at most two replies at any time, one being written to the agent and
// one being read or waiting, however many the agent asks for and however
// slowly it takes them.
Task<void> handle_agent_request(std::string method, Json params, std::string id,
                                std::shared_ptr<AgentRequestContext> ctx, Sender<std::string> outgoing);

// The lines of a text that a read asks for: `skip` lines dropped, then at
// most `limit` kept. Lines end at "\n" or "\r\n".
struct LineWindow {
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;
};

// The content of one read, built from the file's bytes a piece at a time:
// the whole text byte for byte, or the lines of its window joined with
// "\n". It holds the content alone (skipped lines and the rest of the file
// are never kept), counts the reply's size as the content grows (a byte
// takes one to six bytes of JSON text), and checks UTF-8 across the pieces.
// A window is complete at the line feed that ends its last line; the bytes
// after it are not wanted, nor checked.
class TextRead {
 public:
  enum class Outcome { Content, TooLarge, NotUtf8 };

  // `reply_size`: the size of the reply with an empty content;
  // `reply_limit`: the largest reply allowed. `expected_size`: the size the
  // file had when opened, room for a whole text reserved at once.
  TextRead(std::optional<LineWindow> window, std::uint64_t reply_size, std::uint64_t reply_limit,
           std::uint64_t expected_size = 0);

  // Takes the next bytes of the text; false once no more are wanted: the
  // window is complete, the reply has passed its limit or the text is not
  // UTF-8.
  bool feed(std::string_view bytes);
  // After the last piece fed (or once feed returned false): the verdict.
  Outcome finish();

  // The content once finish() gave Content.
  std::string& content() { return content_; }

 private:
  size_t take_lines(std::string_view bytes);
  void keep(std::string_view bytes);
  bool utf8_feed(std::string_view bytes);

  std::optional<LineWindow> window_;
  std::uint64_t reply_size_;
  std::uint64_t reply_limit_;
  std::string content_;
  std::optional<Outcome> verdict_;  // set once no more bytes are wanted
  // Where the lines stand: the lines ended so far, the lines kept, whether
  // the current line has begun, and a "\r" at the end of the last piece that
  // is dropped when a "\n" follows it.
  std::uint64_t lines_ended_ = 0;
  std::uint64_t kept_ = 0;
  bool in_line_ = false;
  bool held_cr_ = false;
  // The start of a UTF-8 sequence that the last piece cut short.
  std::string utf8_tail_;
};

// The window of a whole text (valid UTF-8): its lines per `skip` and
// `limit`, joined with "\n".
std::string select_lines(const std::string& text, std::uint64_t skip, std::optional<std::uint64_t> limit);

// The decision on a permission request: the notice to report and the result.
struct PermissionDecision {
  notice::Permission notice;
  Json result;
};
PermissionDecision decide_permission(const Json& params, PermissionPolicy policy);

}  // namespace korvane

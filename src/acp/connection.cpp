#include "acp/connection.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "util/log.hpp"
#include "util/log_targets.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

// A pipe holds 64 KiB by default: one read takes what the agent has written.
constexpr size_t kReadBufferSize = 64 * 1024;
// Once the agent has exited, what is still waiting in its output pipe is
// read, up to the most a pipe can hold; a process it left behind that
// still writes is not followed further.
constexpr size_t kExitDrainLimit = 1024 * 1024;
// The agent's standard error is only kept for its last lines, each cut to
// this many bytes.
constexpr size_t kStderrReadBufferSize = 8 * 1024;
constexpr size_t kStderrLineBytes = 256 * 1024;
// Once the agent and all it started are gone its pipes reach their end at
// once; this bounds the wait for the stream tasks should a process that
// could not be ended still hold a pipe open.
constexpr auto kStreamDrainGrace = std::chrono::milliseconds(500);
// Once the agent's output has ended, how long its exit is waited for to tell
// the requests that wait how it ended: it is normally gone by then, or all
// but; one that closed its output and runs on is not waited for longer.
constexpr auto kExitStatusWait = std::chrono::seconds(1);

// While the owner of a connection asks for it (pace_notices), the reader
// stops reading once this many notices, or notices that cost this much to
// hold, wait for it, and reads on when half of them are taken: a flood then
// waits in the agent's pipe instead of in the worker's memory while the
// owner is busy elsewhere, as during a write of job events.
constexpr size_t kNoticeBacklog = 128;
constexpr size_t kNoticeBacklogCost = size_t{16} << 20;
// While nobody paces them, the reader may not wait for the owner (who may be
// waiting for a reply behind them): a notice that would take the cost of
// those queued past this is dropped instead.
constexpr size_t kUnpacedNoticeCost = kMaxAgentMessageCost;

// The costs of the notices the reader queued that may still wait. The queue
// is first in, first out, so when it holds n notices, those of the reader
// among them are among the last n it queued: the Permission notices that
// request tasks add make this count more, never less.
class QueuedNoticeCosts {
 public:
  void queued(size_t cost) {
    costs_.push_back(cost);
    sum_ += cost;
  }
  // The cost of what may still wait, when `waiting` notices do.
  size_t waiting(size_t waiting) {
    while (costs_.size() > waiting) {
      sum_ -= costs_.front();
      costs_.pop_front();
    }
    return sum_;
  }
  // How many of the last queued cost less than `cost` together.
  size_t last_within(size_t cost) const {
    size_t n = 0, sum = 0;
    for (auto it = costs_.rbegin(); it != costs_.rend() && sum + *it < cost; ++it, ++n) sum += *it;
    return n;
  }

 private:
  std::deque<size_t> costs_;
  size_t sum_ = 0;
};

Task<void> no_pause() { co_return; }

// A stream of the agent's, and whether the agent has exited: a process the
// agent started may hold the stream open long after, so its end is not
// waited for once the agent is gone.
struct AgentStream {
  AgentStream(Executor ex, int fd) : sd(ex, fd) {}
  asio::posix::stream_descriptor sd;
  bool agent_exited = false;
  // The agent's exit status once it has exited (-1 when unreadable).
  OneshotReceiver<int> exit_status;
};

// Reads what is waiting in the pipe without waiting for more.
template <class Feed>
void drain_waiting(asio::posix::stream_descriptor& sd, std::vector<char>& buf, Feed feed) {
  boost::system::error_code ec;
  sd.non_blocking(true, ec);
  for (size_t taken = 0; !ec && taken < kExitDrainLimit;) {
    size_t n = sd.read_some(asio::buffer(buf), ec);
    if (ec) break;
    feed(std::string_view(buf.data(), n));
    taken += n;
  }
}

// Reads the stream to its end (a read error, or the agent's exit) and hands
// every line to the splitter's callbacks; between two reads it awaits pause().
template <class OnLine, class OnDropped, class Pause>
Task<void> read_lines(AgentStream& stream, size_t block, LineSplitter splitter, OnLine on_line, OnDropped on_dropped,
                      Pause pause) {
  std::vector<char> buf(block);
  auto feed = [&](std::string_view chunk) { splitter.feed(chunk, on_line, on_dropped); };
  for (;;) {
    // Everything the agent wrote before it exited is in the pipe by now.
    if (stream.agent_exited) {
      drain_waiting(stream.sd, buf, feed);
      break;
    }
    boost::system::error_code ec;
    size_t n =
        co_await stream.sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted && stream.agent_exited) continue;
    if (ec) break;
    feed(std::string_view(buf.data(), n));
    co_await pause();
  }
  splitter.finish(on_line, on_dropped);
}

// Marks the agent's exit on its output stream and stops the read under way.
Task<void> notice_agent_exit(Task<int> exited, std::shared_ptr<AgentStream> out, OneshotSender<int> status) {
  status.send(co_await std::move(exited));
  out->agent_exited = true;
  boost::system::error_code ignored;
  out->sd.cancel(ignored);
}

Task<void> write_agent_stdin(Executor ex, int fd, Receiver<std::string> queue) {
  asio::posix::stream_descriptor sd(ex, fd);
  static const char kLineFeed = '\n';
  while (auto text = co_await queue.recv()) {
    const std::array<asio::const_buffer, 2> line = {asio::buffer(*text), asio::buffer(&kLineFeed, 1)};
    boost::system::error_code ec;
    co_await asio::async_write(sd, line, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

Task<void> pump_agent_stderr(Executor ex, int fd, std::shared_ptr<StderrTail> tail) {
  AgentStream err(ex, fd);
  auto keep = [&](std::string_view line) {
    // A line with invalid bytes is kept readable rather than ending the pump.
    std::string text = utf8_lossy(line);
    log::debug(kAgentTarget, text);
    tail->push(std::move(text));
  };
  co_await read_lines(err, kStderrReadBufferSize, LineSplitter(kStderrLineBytes, LineSplitter::Overlong::Cut), keep,
                      [](size_t) {}, no_pause);
}

// A message too costly to hold is dropped, said as for an over-long line;
// a request among them gets an error reply, so the agent does not wait for
// an answer that never comes.
void drop_over_budget(size_t size, const AgentLine& line, ConnectionCore& core) {
  const std::string why = "its values would cost more than " + std::to_string(kMaxAgentMessageCost) + " bytes to hold";
  std::string text = "dropped a line of " + std::to_string(size) + " bytes on the agent's stdout: " + why;
  if (line.request) {
    const auto& [method, id] = *line.request;
    text += "; answered its request " + method + " with an error";
    core.outgoing_sender().send(
        reply_text(make_error_reply(Json(), kInternalErrorCode, "request too large for korvane-worker: " + why), id));
  }
  log::warn(kAcpTarget, text);
}

// Fails every waiting request however the reader ends, cancellation included.
struct FailPendingOnExit {
  std::shared_ptr<PendingRequests> pending;
  RpcError error{kInternalErrorCode, kAgentExitedMessage};
  ~FailPendingOnExit() { pending->close(error); }
};

// What the requests that wait are told once the agent's output has ended.
Task<RpcError> agent_end_error(AgentStream& out, const ConnectionCore& core) {
  std::optional<std::optional<int>> status = co_await with_deadline(out.exit_status.recv(), kExitStatusWait);
  const int code = status && *status ? **status : -1;
  co_return RpcError{kInternalErrorCode, agent_exit_message(code, core.closed)};
}

// The reader holds no sender of the outgoing queue of its own: it borrows the
// connection's for each agent request, so closing the connection closes the
// agent's input at once instead of when the agent's output ends.
//
// The agent's requests run as tasks of the reader: once the output has ended
// those under way still answer, and the reader ends after them; a reader
// that is cancelled cancels them.
//
// The output ends at its end or once the agent has exited, whichever comes
// first, so a request never waits for a process the agent left behind.
Task<void> read_agent_stdout(std::shared_ptr<AgentStream> out, std::shared_ptr<ConnectionCore> core,
                             std::shared_ptr<AgentRequestContext> ctx) {
  auto pending = core->pending;
  QueuedNoticeCosts notice_costs;
  bool dropped_notices = false;
  auto on_message = [&](TaskScope& requests, AgentLine& line) {
    if (std::holds_alternative<AgentNotice>(line.routed)) {
      if (!core->pace_notices &&
          notice_costs.waiting(ctx->notices.queued()) + line.cost > kUnpacedNoticeCost) {
        if (!dropped_notices)
          log::warn(kAcpTarget, "dropping the agent's notices: more than " + std::to_string(kUnpacedNoticeCost) +
                                    " bytes of them wait unread");
        dropped_notices = true;
        return;
      }
      notice_costs.queued(line.cost);
    }
    dispatch_routed(requests, std::move(line.routed), *core, ctx);
  };
  auto pace = [&]() -> Task<void> {
    if (!core->pace_notices) co_return;
    const size_t waiting = ctx->notices.queued();
    if (waiting >= kNoticeBacklog || notice_costs.waiting(waiting) >= kNoticeBacklogCost) {
      const size_t fewer_than = std::min(kNoticeBacklog / 2, notice_costs.last_within(kNoticeBacklogCost / 2) + 1);
      co_await ctx->notices.until_fewer_than(fewer_than);
    }
  };
  co_await with_task_scope([&](TaskScope& requests) -> Task<void> {
    {
      FailPendingOnExit guard{pending};
      co_await read_lines(*out, kReadBufferSize, LineSplitter(kMaxAgentLineBytes), [&](std::string_view line) {
        // A line longer than one read is the splitter's own copy, freed
        // after this call.
        AgentLine parsed = read_agent_line(line, /*owned=*/line.size() > kReadBufferSize);
        switch (parsed.kind) {
          case StdoutLine::Kind::Empty:
            break;
          case StdoutLine::Kind::OverBudget:
            drop_over_budget(line.size(), parsed, *core);
            break;
          case StdoutLine::Kind::NotJson:
            if (log::enabled(log::Level::Debug, kAgentTarget))
              log::debug(kAgentTarget, "non-JSON stdout: " + utf8_lossy(parsed.text));
            break;
          case StdoutLine::Kind::Message:
            on_message(requests, parsed);
            break;
        }
      }, [](size_t size) {
        // Handled as a line that is not JSON, of which only the size is known.
        log::warn(kAcpTarget, "dropped a line of " + std::to_string(size) +
                                  " bytes on the agent's stdout: longer than the limit of " +
                                  std::to_string(kMaxAgentLineBytes) + " bytes");
      }, pace);
      guard.error = co_await agent_end_error(*out, *core);
    }
    co_await requests.join_all();
  });
}

Task<void> join_both(JoinHandle& a, JoinHandle& b) {
  co_await a.join();
  co_await b.join();
}

}  // namespace

void StderrTail::push(std::string line) {
  if (lines_.size() >= kStderrTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string StderrTail::joined() const { return join(lines_, "\n"); }

Sender<std::string> ConnectionCore::outgoing_sender() { return outgoing; }

bool ConnectionCore::send(const Json& message) { return outgoing.send(to_json_text(message)); }

void dispatch_routed(TaskScope& requests, RoutedMessage routed, ConnectionCore& core,
                     const std::shared_ptr<AgentRequestContext>& ctx) {
  if (auto* request = std::get_if<IncomingRequest>(&routed)) {
    requests.spawn(handle_agent_request(std::move(request->method), std::move(request->params),
                                        std::move(request->id), ctx, core.outgoing_sender()));
  } else if (auto* notice = std::get_if<AgentNotice>(&routed)) {
    ctx->notices.send(std::move(*notice));
  } else if (auto* response = std::get_if<IncomingResponse>(&routed)) {
    // Lines are handled one at a time, so what is queued now came before it.
    if (auto* result = std::get_if<RpcResult>(&response->reply)) result->notices_before = ctx->notices.sent();
    core.pending->complete(response->id, std::move(response->reply));
  }
}

Result<AcpConnection> spawn_agent(Executor ex, const std::vector<std::string>& command,
                                  const std::filesystem::path& work_dir, PermissionPolicy policy,
                                  const EnvPairs& environment) {
  if (command.empty()) return Error("agent command is empty");
  // An agent that runs out of memory must fail its job alone.
  auto child = platform::ChildProcess::spawn({command, work_dir, environment, /*expendable=*/true});
  if (!child.ok()) {
    log::error(kAcpTarget, "cannot start agent `" + join(command, " ") + "`: " + child.error().one_line());
    return std::move(child).error().context("failed to start the agent process");
  }
  AcpConnection conn;
  conn.child_ = std::move(*child);
  auto pipes = conn.child_.take_pipes();

  auto [out_tx, out_rx] = make_channel<std::string>();
  auto [notice_tx, notice_rx] = make_channel<AgentNotice>();
  conn.core = std::make_shared<ConnectionCore>();
  conn.notices = std::move(notice_rx);

  conn.writer_ = spawn_task(ex, write_agent_stdin(ex, pipes.stdin_fd, std::move(out_rx)));
  conn.stderr_pump_ = spawn_task(ex, pump_agent_stderr(ex, pipes.stderr_fd, conn.core->stderr_lines));

  std::error_code ec;
  auto root = std::filesystem::canonical(work_dir, ec);
  if (ec) root = work_dir;
  auto ctx = std::make_shared<AgentRequestContext>(AgentRequestContext{root, std::move(notice_tx), policy});
  conn.core->outgoing = std::move(out_tx);
  auto out = std::make_shared<AgentStream>(ex, pipes.stdout_fd);
  auto [status_tx, status_rx] = make_oneshot<int>();
  out->exit_status = std::move(status_rx);
  conn.exit_watch_ = spawn_task(ex, notice_agent_exit(conn.child_.exit_watch(), out, std::move(status_tx)));
  conn.reader_ = spawn_task(ex, read_agent_stdout(std::move(out), conn.core, std::move(ctx)));
  return conn;
}

std::string stderr_tail(const AcpConnection& conn) { return conn.core ? conn.core->stderr_lines->joined() : ""; }

Task<void> close_agent(AcpConnection conn) {
  if (!conn.core) co_return;
  conn.core->closed = true;
  conn.core->outgoing.reset();
  co_await with_deadline(conn.child_.exited(), kAgentExitGrace);
  // Also ends whatever the agent started, should the agent still run.
  co_await conn.child_.kill_and_reap();
  co_await with_deadline(join_both(conn.reader_, conn.stderr_pump_), kStreamDrainGrace);
}

Task<Result<Json>> acp_request(AcpConnection& conn, std::string method, Json params) {
  return acp_request(conn.core, std::move(method), std::move(params));
}

Task<Result<Json>> acp_request(std::shared_ptr<ConnectionCore> core, std::string method, Json params) {
  KV_CO_TRY(RpcResult result, co_await acp_request_result(std::move(core), std::move(method), std::move(params)));
  co_return std::move(result.value);
}

Task<Result<RpcResult>> acp_request_result(std::shared_ptr<ConnectionCore> core, std::string method, Json params) {
  SentRequest request = send_request(*core, method, std::move(params));
  if (!request.sent) co_return Error("agent is not running");
  co_return request_result(method, co_await request.reply.recv());
}

SentRequest send_request(ConnectionCore& core, const std::string& method, Json params) {
  std::int64_t id = core.next_id++;
  // Registered before the message can reach the agent, so its reply always
  // finds the entry.
  SentRequest request{core.pending->insert(id)};
  request.sent = core.send(make_request(id, method, std::move(params)));
  return request;
}

Result<RpcResult> request_result(const std::string& method, std::optional<RpcReply> reply) {
  if (!reply) return Error("agent dropped request").context("ACP " + method);
  if (auto* e = std::get_if<RpcError>(&*reply)) return rpc_error(*e).context("ACP " + method);
  return std::get<RpcResult>(std::move(*reply));
}

}  // namespace korvane
